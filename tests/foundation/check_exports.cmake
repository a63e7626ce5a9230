# Fails unless every defined dynamic symbol of LIBRARY belongs to the public API: the four log
# functions, the C interface (zorvan_region_*, zorvan_publisher_*, zorvan_subscriber_*,
# zorvan_set_log_*), the members, vtables and typeinfo of the three region classes, the members
# of the two channel classes, or a std:: template instantiation emitted with vague linkage
# (weak), function templates with their return type. Internal names must not show up at all.
#
#   cmake -DNM=<nm> -DLIBRARY=<shared library> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT NM OR NOT LIBRARY)
    message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIBRARY=<library> -P check_exports.cmake")
endif()

execute_process(COMMAND ${NM} -D --defined-only --demangle ${LIBRARY}
    OUTPUT_VARIABLE demangled RESULT_VARIABLE rc_demangled ERROR_VARIABLE err)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE mangled RESULT_VARIABLE rc_mangled ERROR_VARIABLE err)
if(NOT rc_demangled EQUAL 0 OR NOT rc_mangled EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${err}")
endif()

set(public_entity
    "^Zorvan::(zorvan_log|set_zorvan_log_level|set_zorvan_log_sink|zorvan_get_src_name)\\("
    "^Zorvan::IPC::(SharedMemoryInfo|SharedMemory|AndroidAshmem|Publisher|Subscriber)::"
    "^zorvan_((region|publisher|subscriber)_[a-z_]+|set_log_level|set_log_sink)$"
    "^(vtable|typeinfo|typeinfo name) for Zorvan::IPC::(SharedMemoryInfo|SharedMemory|AndroidAshmem)$")
set(vague_linkage_types W V u)
set(forbidden load_libandroid_so android_api_level log_level_letter SendFd ReceiveFd
    ashmem_open ashmem_ioctl ashmem_mmap make_unix_address runtime_api_level sys_memfd_create
    futex_wait futex_wake
    sys_statx send_to_sink zorvan_test_)

string(REPLACE ";" "\\;" demangled "${demangled}")
string(REPLACE "\n" ";" lines "${demangled}")
set(offenders "")
set(seen "")
foreach(line IN LISTS lines)
    # "<address> <type> <name>"; the name may hold spaces.
    if(NOT line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) (.*)$")
        continue()
    endif()
    set(type ${CMAKE_MATCH_1})
    set(name "${CMAKE_MATCH_2}")
    string(APPEND seen "${name}\n")
    set(ok FALSE)
    foreach(pattern IN LISTS public_entity)
        if(name MATCHES "${pattern}")
            set(ok TRUE)
        endif()
    endforeach()
    if(NOT ok AND type IN_LIST vague_linkage_types
       AND name MATCHES "^((vtable|typeinfo|typeinfo name|guard variable) for |[^(]* )?std::"
       AND name MATCHES "<")
        set(ok TRUE)
    endif()
    if(NOT ok)
        list(APPEND offenders "not public API: ${name} (${type})")
    endif()
endforeach()

foreach(word IN LISTS forbidden)
    if(mangled MATCHES "${word}" OR demangled MATCHES "${word}")
        list(APPEND offenders "internal name exported: ${word}")
    endif()
endforeach()

if(offenders)
    list(SORT offenders)
    list(JOIN offenders "\n" text)
    message(FATAL_ERROR "${LIBRARY} exports more than its public API:\n${text}")
endif()

# An empty or unreadable symbol table must not pass either.
foreach(required "Zorvan::zorvan_log(" "Zorvan::set_zorvan_log_level("
        "Zorvan::set_zorvan_log_sink(" "Zorvan::zorvan_get_src_name("
        "Zorvan::IPC::SharedMemoryInfo::reset_to_default()"
        "vtable for Zorvan::IPC::SharedMemory" "vtable for Zorvan::IPC::AndroidAshmem"
        "Zorvan::IPC::AndroidAshmem::create_ashmem(" "zorvan_region_create\n"
        "zorvan_publisher_create\n" "zorvan_subscriber_attach\n" "zorvan_set_log_sink\n")
    string(FIND "${seen}" "${required}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${LIBRARY} does not export ${required}")
    endif()
endforeach()
message(STATUS "${LIBRARY}: only the public API is exported")
