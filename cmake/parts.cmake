# The parts of the build beyond the library and its headers. Each has an
# option, and each looks up what it needs where it is built: a part whose
# dependency is missing is left out with one line that says so, unless its
# option was given on the command line, which insists on it.

# ju_option(NAME HELP DEFAULT): option() that remembers a value given with -D.
function(ju_option name help default)
  # -DNAME=... gives the cache entry this help text until option() replaces it.
  get_property(_help CACHE ${name} PROPERTY HELPSTRING)
  if(_help STREQUAL "No help, variable specified on the command line.")
    set(_JU_ASKED_${name} ${${name}} CACHE INTERNAL "${name} was given on the command line")
  endif()
  option(${name} "${help}" ${default})
endfunction()

# _ju_found(KIND NAME RESULT): looks NAME up as a pkg-config module (PKG), a
# CMake package (PACKAGE) or a program (PROGRAM).
function(_ju_found kind name result)
  set(_ok FALSE)
  if(kind STREQUAL "PKG")
    string(REGEX REPLACE "^lib|-[0-9.]+$" "" _prefix ${name})
    string(TOUPPER ${_prefix} _prefix)
    if(NOT TARGET PkgConfig::${_prefix})
      pkg_check_modules(${_prefix} QUIET IMPORTED_TARGET ${name})
    endif()
    if(TARGET PkgConfig::${_prefix})
      set(_ok TRUE)
    endif()
  elseif(kind STREQUAL "PACKAGE")
    find_package(${name} QUIET)
    set(_ok ${${name}_FOUND})
  else()
    find_program(JU_PROGRAM_${name} ${name})
    if(JU_PROGRAM_${name})
      set(_ok TRUE)
    endif()
  endif()
  set(${result} ${_ok} PARENT_SCOPE)
endfunction()

# ju_part(RESULT PART OPTION [PKG module...] [PACKAGE name...] [PROGRAM name...]
#         [STANDIN])
# Sets RESULT to TRUE when OPTION is ON and PART has what it needs: the
# pkg-config modules (as imported targets PkgConfig::<MODULE>, upper case,
# "-2.0" and "lib" dropped: gio-2.0 is PkgConfig::GIO, libmodbus
# PkgConfig::MODBUS), the CMake packages, the programs (JU_PROGRAM_<name>),
# and with STANDIN the parameter-service stand-in (JU_VELMO_STANDIN).
function(ju_part result part option)
  cmake_parse_arguments(PARSE_ARGV 3 _ju "STANDIN" "" "PKG;PACKAGE;PROGRAM")
  set(${result} FALSE PARENT_SCOPE)
  if(NOT ${option})
    return()
  endif()
  set(_missing "")
  if(_ju_STANDIN AND NOT JU_VELMO_STANDIN)
    set(_missing "no parameter-service stand-in with JU_VELMO_STANDIN=OFF")
  endif()
  foreach(_kind PKG PACKAGE PROGRAM)
    foreach(_name IN LISTS _ju_${_kind})
      if(NOT _missing)
        _ju_found(${_kind} ${_name} _found)
        if(NOT _found)
          set(_missing "${_name} not found")
        endif()
      endif()
    endforeach()
  endforeach()
  if(NOT _missing)
    set(${result} TRUE PARENT_SCOPE)
    return()
  endif()
  set(_text "${part}: left out, ${_missing} (${option})")
  if(_JU_ASKED_${option})
    message(FATAL_ERROR "${_text}")
  endif()
  message(STATUS "${_text}")
endfunction()
