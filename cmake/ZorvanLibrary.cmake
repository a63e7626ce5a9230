# Helpers shared by the library's targets.

function(zorvan_warnings target)
    if(ZORVAN_WERROR)
        target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    endif()
endfunction()

# The library's rooms: region/ (the region objects), sharing/ (server, path claim, peer policy,
# client), channel/ (publisher and subscribers over a ring in a region), log/. The backend/ and os/ rooms form the platform layer below (ZORVAN_PLATFORM_SOURCES).
set(ZORVAN_IPC_SOURCES
    ${PROJECT_SOURCE_DIR}/src/log/log.cpp
    ${PROJECT_SOURCE_DIR}/src/log/log_limit.cpp
    ${PROJECT_SOURCE_DIR}/src/region/SharedMemory.cpp
    ${PROJECT_SOURCE_DIR}/src/region/SharedMemoryWords.cpp
    ${PROJECT_SOURCE_DIR}/src/region/AndroidAshmem.cpp
    ${PROJECT_SOURCE_DIR}/src/backend/region_backend.cpp
    ${PROJECT_SOURCE_DIR}/src/sharing/server.cpp
    ${PROJECT_SOURCE_DIR}/src/sharing/path_claim.cpp
    ${PROJECT_SOURCE_DIR}/src/sharing/peer_policy.cpp
    ${PROJECT_SOURCE_DIR}/src/sharing/client.cpp
    ${PROJECT_SOURCE_DIR}/src/channel/publisher.cpp
    ${PROJECT_SOURCE_DIR}/src/channel/subscriber.cpp
    ${PROJECT_SOURCE_DIR}/src/capi/region.cpp
    ${PROJECT_SOURCE_DIR}/src/capi/channel.cpp)

# Builds the library as the shared library `target` at the given platform API level; an empty
# level fixes none (Android builds then follow the device). The shipped library uses
# ZORVAN_ANDROID_API_LEVEL; tests build more at other levels, and may give other objects for
# the platform layer (PLATFORM <objects or sources>...).
function(zorvan_add_ipc_library target level)
    cmake_parse_arguments(ARG "" "" "PLATFORM" ${ARGN})
    if(NOT ARG_PLATFORM)
        set(ARG_PLATFORM $<TARGET_OBJECTS:zorvan_platform>)
    endif()
    add_library(${target} SHARED ${ZORVAN_IPC_SOURCES} ${ARG_PLATFORM})
    target_include_directories(${target}
        PUBLIC
            $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
        PRIVATE
            ${PROJECT_SOURCE_DIR}/src)
    if(NOT "${level}" STREQUAL "")
        target_compile_definitions(${target} PRIVATE ZORVAN_ANDROID_API_LEVEL=${level})
    endif()
    target_compile_features(${target} PUBLIC cxx_std_17)
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    zorvan_warnings(${target})
endfunction()
