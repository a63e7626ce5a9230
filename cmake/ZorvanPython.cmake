# Finds a Python interpreter for the zorvan_ipc module and decides ZORVAN_BUILD_PYTHON.
#
# The first python3 on PATH may be a separate interpreter (pyenv, a venv) without the system's
# packages, while Debian's python3-pybind11 and python3-numpy install for /usr/bin/python3. So,
# unless -DPython3_EXECUTABLE= names one, each candidate is asked whether it can import
# pybind11 (to build) and numpy and pytest (to test), and the first that can import all three
# is taken; failing that, the first that can import pybind11. Sets:
#   ZORVAN_PYTHON_EXECUTABLE   the interpreter, or empty
#   ZORVAN_PYTHON_CAN_TEST     whether it imports numpy and pytest
#   ZORVAN_BUILD_PYTHON        option, ON by default when an interpreter was found
#   ZORVAN_PYTHON_READY        whether the module is built: the option is ON and the
#                              interpreter's headers were found

function(zorvan_python_imports python modules result)
    execute_process(COMMAND ${python} -c "import ${modules}"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
        set(${result} TRUE PARENT_SCOPE)
    else()
        set(${result} FALSE PARENT_SCOPE)
    endif()
endfunction()

set(ZORVAN_PYTHON_EXECUTABLE "")
set(ZORVAN_PYTHON_CAN_TEST FALSE)
if(Python3_EXECUTABLE)
    set(zorvan_python_candidates ${Python3_EXECUTABLE})
else()
    find_program(zorvan_path_python3 NAMES python3 NO_CACHE)
    set(zorvan_python_candidates ${zorvan_path_python3} /usr/bin/python3)
    list(REMOVE_DUPLICATES zorvan_python_candidates)
endif()
foreach(candidate IN LISTS zorvan_python_candidates)
    if(NOT EXISTS "${candidate}")
        continue()
    endif()
    zorvan_python_imports(${candidate} "pybind11, numpy, pytest" all)
    if(all)
        set(ZORVAN_PYTHON_EXECUTABLE ${candidate})
        set(ZORVAN_PYTHON_CAN_TEST TRUE)
        break()
    endif()
    zorvan_python_imports(${candidate} "pybind11" builds)
    if(builds AND NOT ZORVAN_PYTHON_EXECUTABLE)
        set(ZORVAN_PYTHON_EXECUTABLE ${candidate})
    endif()
endforeach()

if(ZORVAN_PYTHON_EXECUTABLE)
    set(zorvan_python_default ON)
else()
    set(zorvan_python_default OFF)
    message(STATUS "no interpreter among '${zorvan_python_candidates}' can import pybind11: "
                   "the Python module is not built")
endif()
option(ZORVAN_BUILD_PYTHON "Build the Python module zorvan_ipc (needs pybind11 and Python headers)"
       ${zorvan_python_default})

set(ZORVAN_PYTHON_READY FALSE)
if(ZORVAN_BUILD_PYTHON)
    if(NOT ZORVAN_PYTHON_EXECUTABLE)
        message(FATAL_ERROR "ZORVAN_BUILD_PYTHON is ON but no interpreter among "
                            "'${zorvan_python_candidates}' can import pybind11")
    endif()
    set(Python3_EXECUTABLE ${ZORVAN_PYTHON_EXECUTABLE} CACHE FILEPATH "Python interpreter" FORCE)
    find_package(Python3 COMPONENTS Interpreter Development.Module)
    if(Python3_Development.Module_FOUND)
        execute_process(COMMAND ${Python3_EXECUTABLE} -m pybind11 --cmakedir
            OUTPUT_VARIABLE zorvan_pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
        set(PYBIND11_FINDPYTHON ON)
        find_package(pybind11 CONFIG REQUIRED HINTS ${zorvan_pybind11_dir})
        set(ZORVAN_PYTHON_READY TRUE)
        message(STATUS "Python module zorvan_ipc for ${Python3_EXECUTABLE} "
                       "(${Python3_VERSION}); its tests: ${ZORVAN_PYTHON_CAN_TEST}")
    else()
        message(WARNING "no Python headers for ${Python3_EXECUTABLE} (python3-dev): the "
                        "Python module is not built")
    endif()
endif()
