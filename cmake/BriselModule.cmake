# Build description of firmware modules: library instances, configuration
# values (PCDs), build variants and modules.
#
#   brisel_library(NAME SOURCES ... [IMAGE_SOURCES ...] [HOST_SOURCES ...]
#                  [CONSTRUCTOR Function BASE|DXE] [DESTRUCTOR Function DXE])
#       One library instance. IMAGE_SOURCES and HOST_SOURCES are the back ends
#       of the image build and of the host build. A BASE constructor takes no
#       arguments and returns RETURN_STATUS; a DXE one takes (ImageHandle,
#       SystemTable) and returns EFI_STATUS.
#
#   brisel_pcd(Name FIXED|PATCH|DYNAMIC Type Value)
#       A configuration value with this board's default. Type is UINT8,
#       UINT16, UINT32, UINT64, BOOLEAN or BYTES (a list of bytes, written
#       "0xFF,0x00"). For DYNAMIC, Value is the token number.
#
#       PATCH values live in writable data, where a tool may change them in
#       a built module (they are read through volatile accesses, so the code
#       never folds the build's value in). PATCH takes the integer types and
#       BOOLEAN.
#         Host build: each is an exported symbol _gPcd_BinaryPatch_<Name> of
#           its type, found by name in the shared object.
#         PE32+ image: all of them are fields of one record,
#           _gPcd_BinaryPatchRecord, in the image's initialised data (.data,
#           file-backed, never .bss), so that patching the file's bytes
#           patches what the loader maps. The record starts with the 16-byte
#           signature "BRISEL_PATCH_PCD" (ASCII, no NUL), which occurs nowhere
#           else in the image; then come the PATCH values in the order of
#           their brisel_pcd() calls, each little-endian at the next offset
#           that is a multiple of its size, zero bytes filling the gaps. With
#           this board's values: PcdDebugPrintErrorLevel (UINT32) at offset
#           16, PcdDebugPrintErrorLevelNoTable (UINT64) at offset 24. A tool
#           finds the signature in the file and writes a value at the
#           signature's file offset plus the value's offset. AutoGen.h lists
#           the offsets, and AutoGen.cpp pins them with static_asserts.
#
#   brisel_variant(Name "Description" [Pcd=Value ...])
#       A build variant: the default values with these replaced.
#
#   brisel_module(Name BASE_NAME Text ENTRY_POINT Function SOURCES ...
#                 LIBRARIES Instance ...)
#       A driver module. The libraries' constructors run in the listed order,
#       their destructors in the reverse order. For every variant the module
#       is built twice: as a host module (a shared object for the simulator)
#       and as the PE32+ EFI runtime driver image. Each source is compiled
#       once for all the variants that agree on the fixed values it reads
#       (_brisel_source_autogen below); AutoGen.cpp once per variant.

include_guard(GLOBAL)

set(BRISEL_VARIANTS "" CACHE INTERNAL "")
set(BRISEL_PCDS "" CACHE INTERNAL "")

function(brisel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;IMAGE_SOURCES;HOST_SOURCES;CONSTRUCTOR;DESTRUCTOR" ${ARGN})
  foreach(kind SOURCES IMAGE_SOURCES HOST_SOURCES)
    set(abs "")
    foreach(src IN LISTS ARG_${kind})
      list(APPEND abs "${CMAKE_CURRENT_LIST_DIR}/${src}")
    endforeach()
    set_property(GLOBAL PROPERTY BRISEL_LIB_${name}_${kind} "${abs}")
  endforeach()
  set_property(GLOBAL PROPERTY BRISEL_LIB_${name}_CONSTRUCTOR "${ARG_CONSTRUCTOR}")
  set_property(GLOBAL PROPERTY BRISEL_LIB_${name}_DESTRUCTOR "${ARG_DESTRUCTOR}")
  set_property(GLOBAL PROPERTY BRISEL_LIB_${name}_DEFINED TRUE)
endfunction()

function(brisel_pcd name mode type value)
  set(BRISEL_PCDS ${BRISEL_PCDS} ${name} CACHE INTERNAL "")
  set_property(GLOBAL PROPERTY BRISEL_PCD_${name}_MODE ${mode})
  set_property(GLOBAL PROPERTY BRISEL_PCD_${name}_TYPE ${type})
  set_property(GLOBAL PROPERTY BRISEL_PCD_${name}_VALUE "${value}")
endfunction()

function(brisel_variant name description)
  set(BRISEL_VARIANTS ${BRISEL_VARIANTS} ${name} CACHE INTERNAL "")
  set_property(GLOBAL PROPERTY BRISEL_VARIANT_${name}_DESCRIPTION "${description}")
  set_property(GLOBAL PROPERTY BRISEL_VARIANT_${name}_SETTINGS "${ARGN}")
endfunction()

# The value of a configuration entry in a variant.
function(_brisel_pcd_value out variant pcd)
  get_property(value GLOBAL PROPERTY BRISEL_PCD_${pcd}_VALUE)
  get_property(settings GLOBAL PROPERTY BRISEL_VARIANT_${variant}_SETTINGS)
  foreach(setting IN LISTS settings)
    if(setting MATCHES "^([A-Za-z0-9_]+)=(.*)$")
      if(CMAKE_MATCH_1 STREQUAL pcd)
        set(value "${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(_brisel_check_variant variant)
  get_property(settings GLOBAL PROPERTY BRISEL_VARIANT_${variant}_SETTINGS)
  foreach(setting IN LISTS settings)
    if(NOT setting MATCHES "^([A-Za-z0-9_]+)=(.*)$")
      message(FATAL_ERROR "variant ${variant}: '${setting}' is not Pcd=Value")
    endif()
    if(NOT CMAKE_MATCH_1 IN_LIST BRISEL_PCDS)
      message(FATAL_ERROR "variant ${variant}: no configuration value named ${CMAKE_MATCH_1}")
    endif()
  endforeach()
endfunction()

# Writes file only when its text changes, so that a reconfigure does not
# rebuild everything.
function(_brisel_write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

# AutoGen.h (configuration values, base name) and AutoGen.cpp (the
# constructor, entry point and destructor lists and the patchable values) of
# one module in one variant.
#
# AutoGen.h holds every value; the module's own sources are compiled with
# the smaller header of _brisel_source_autogen, made from the parts left in
# the caller's scope: BRISEL_AUTOGEN_TOP and BRISEL_AUTOGEN_REST, which are
# alike in every variant (the base name, the fixed byte lists' declarations,
# the patchable and dynamic values), and BRISEL_AUTOGEN_FIXED_<Name>, the
# definition of each fixed integer or boolean, which is the variant's.
function(_brisel_autogen dir module base_name entry_point variant libraries)
  set(top "#ifndef BRISEL_AUTOGEN_H_\n#define BRISEL_AUTOGEN_H_\n\n#include <Uefi.h>\n\n")
  string(APPEND top "extern CONST CHAR8  *gEfiCallerBaseName;\n\n")
  set(fixed "")
  set(h "")
  set(c "// Generated by the build from the module description of ${module} and variant ${variant}. Do not edit.\n")
  string(APPEND c "#include <Uefi.h>\n#include <Library/DebugLib.h>\n#include <Library/UefiDriverEntryPoint.h>\n\n")
  string(APPEND c "CONST CHAR8  *gEfiCallerBaseName = \"${base_name}\";\n\n")

  # The patchable values: exported globals of the host build, fields of
  # one record of the image (see brisel_pcd above).
  set(patch_signature "BRISEL_PATCH_PCD")
  set(patch_offset 16)
  set(patch_fields "")
  set(patch_values "")
  set(patch_offsets "")
  set(patch_asserts "")
  set(patch_host "")

  foreach(pcd IN LISTS BRISEL_PCDS)
    get_property(mode GLOBAL PROPERTY BRISEL_PCD_${pcd}_MODE)
    get_property(type GLOBAL PROPERTY BRISEL_PCD_${pcd}_TYPE)
    _brisel_pcd_value(value ${variant} ${pcd})
    if(type STREQUAL "BOOLEAN")
      set(size BOOL)
    elseif(type STREQUAL "BYTES")
      set(size PTR)
    else()
      string(REGEX REPLACE "^UINT" "" size "${type}")
    endif()
    if(mode STREQUAL "FIXED")
      if(type STREQUAL "BYTES")
        string(REPLACE "," ", " bytes "${value}")
        string(APPEND h "extern CONST UINT8  _gPcd_FixedAtBuild_${pcd}[];\n")
        string(APPEND h "#define _PCD_VALUE_${pcd}  _gPcd_FixedAtBuild_${pcd}\n")
        string(APPEND c "CONST UINT8  _gPcd_FixedAtBuild_${pcd}[] = { ${bytes} };\n")
        string(APPEND h "#define _PCD_GET_MODE_${size}_${pcd}  _PCD_VALUE_${pcd}\n")
      else()
        set(definition "#define _PCD_VALUE_${pcd}  ((${type})(${value}))\n")
        string(APPEND definition "#define _PCD_GET_MODE_${size}_${pcd}  _PCD_VALUE_${pcd}\n")
        set(BRISEL_AUTOGEN_FIXED_${pcd} "${definition}" PARENT_SCOPE)
        string(APPEND fixed "${definition}")
      endif()
    elseif(mode STREQUAL "PATCH")
      if(type STREQUAL "BOOLEAN")
        set(bytes 1)
      elseif(type MATCHES "^UINT(8|16|32|64)$")
        math(EXPR bytes "${CMAKE_MATCH_1} / 8")
      else()
        message(FATAL_ERROR "${pcd}: a patchable value must be an integer or a BOOLEAN")
      endif()
      # The value's place in the image's record: the next multiple of its
      # size, after zero bytes that fill the gap.
      math(EXPR gap "(${bytes} - ${patch_offset} % ${bytes}) % ${bytes}")
      if(gap GREATER 0)
        string(APPEND patch_fields "  UINT8  Reserved${patch_offset}[${gap}];\n")
        string(APPEND patch_values "  { 0 },\n")
        math(EXPR patch_offset "${patch_offset} + ${gap}")
      endif()
      string(APPEND patch_fields "  volatile ${type}  ${pcd};\n")
      string(APPEND patch_values "  ${value},\n")
      string(APPEND patch_offsets "//   ${pcd}  ${type} at offset ${patch_offset}\n")
      string(APPEND patch_asserts "static_assert (OFFSET_OF (BRISEL_PATCH_PCD_RECORD, ${pcd}) == ${patch_offset}, \"${pcd}\");\n")
      math(EXPR patch_offset "${patch_offset} + ${bytes}")

      string(APPEND h "#if defined (BRISEL_HOST_BUILD)\n")
      string(APPEND h "extern \"C\" volatile ${type}  _gPcd_BinaryPatch_${pcd};\n")
      string(APPEND h "#else\n")
      string(APPEND h "#define _gPcd_BinaryPatch_${pcd}  (_gPcd_BinaryPatchRecord.${pcd})\n")
      string(APPEND h "#endif\n")
      string(APPEND h "#define _PCD_GET_MODE_${size}_${pcd}  _gPcd_BinaryPatch_${pcd}\n")
      string(APPEND patch_host "extern \"C\" {\nBRISEL_HOST_EXPORT volatile ${type}  _gPcd_BinaryPatch_${pcd} = ${value};\n}\n")
    elseif(mode STREQUAL "DYNAMIC")
      if(NOT type STREQUAL "BOOLEAN")
        message(FATAL_ERROR "${pcd}: only dynamic booleans are supported")
      endif()
      string(APPEND h "#define _PCD_TOKEN_${pcd}  ${value}U\n")
      string(APPEND h "#define _PCD_GET_MODE_BOOL_${pcd}  LibPcdGetBool (_PCD_TOKEN_${pcd})\n")
    else()
      message(FATAL_ERROR "${pcd}: unknown mode ${mode}")
    endif()
  endforeach()
  if(patch_fields)
    set(signature_chars "")
    foreach(i RANGE 15)
      string(SUBSTRING "${patch_signature}" ${i} 1 char)
      string(APPEND signature_chars "'${char}', ")
    endforeach()
    string(APPEND h "\n// The image's record of patchable values, found by its signature\n")
    string(APPEND h "// \"${patch_signature}\" (bytes 0 to 15):\n${patch_offsets}")
    string(APPEND h "#if !defined (BRISEL_HOST_BUILD)\n")
    string(APPEND h "typedef struct {\n  UINT8  Signature[16];\n${patch_fields}} BRISEL_PATCH_PCD_RECORD;\n\n")
    string(APPEND h "extern BRISEL_PATCH_PCD_RECORD  _gPcd_BinaryPatchRecord;\n")
    string(APPEND h "#endif\n")

    string(APPEND c "\n#if defined (BRISEL_HOST_BUILD)\n${patch_host}#else\n")
    string(APPEND c "// In .data explicitly: initialised, file-backed data, whatever the values.\n")
    string(APPEND c "__attribute__ ((section (\".data\")))\n")
    string(APPEND c "BRISEL_PATCH_PCD_RECORD  _gPcd_BinaryPatchRecord = {\n  { ${signature_chars}},\n${patch_values}};\n\n")
    string(APPEND c "static_assert (OFFSET_OF (BRISEL_PATCH_PCD_RECORD, Signature) == 0, \"signature first\");\n${patch_asserts}")
    string(APPEND c "#endif\n")
  endif()
  string(APPEND h "\n#endif\n")
  set(BRISEL_AUTOGEN_TOP "${top}" PARENT_SCOPE)
  set(BRISEL_AUTOGEN_REST "${h}" PARENT_SCOPE)
  set(h "// Generated by the build from the module description of ${module} and variant ${variant}. Do not edit.\n${top}${fixed}${h}")

  # Constructor, destructor and entry point lists.
  set(decls "")
  set(ctors "")
  set(dtors "")
  foreach(lib IN LISTS libraries)
    get_property(ctor GLOBAL PROPERTY BRISEL_LIB_${lib}_CONSTRUCTOR)
    if(ctor)
      list(GET ctor 0 fn)
      list(GET ctor 1 kind)
      if(kind STREQUAL "BASE")
        string(APPEND decls "RETURN_STATUS EFIAPI ${fn} (VOID);\n")
        string(APPEND ctors "  Status = ${fn} ();\n  ASSERT_RETURN_ERROR (Status);\n\n")
      else()
        string(APPEND decls "EFI_STATUS EFIAPI ${fn} (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);\n")
        string(APPEND ctors "  Status = ${fn} (ImageHandle, SystemTable);\n  ASSERT_EFI_ERROR (Status);\n\n")
      endif()
    endif()
  endforeach()
  set(reversed ${libraries})
  list(REVERSE reversed)
  foreach(lib IN LISTS reversed)
    get_property(dtor GLOBAL PROPERTY BRISEL_LIB_${lib}_DESTRUCTOR)
    if(dtor)
      list(GET dtor 0 fn)
      string(APPEND decls "EFI_STATUS EFIAPI ${fn} (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);\n")
      string(APPEND dtors "  Status = ${fn} (ImageHandle, SystemTable);\n  ASSERT_EFI_ERROR (Status);\n\n")
    endif()
  endforeach()
  string(APPEND decls "EFI_STATUS EFIAPI ${entry_point} (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);\n")

  string(APPEND c "\n${decls}\n")
  string(APPEND c "VOID\nEFIAPI\nProcessLibraryConstructorList (\n  IN EFI_HANDLE        ImageHandle,\n  IN EFI_SYSTEM_TABLE  *SystemTable\n  )\n{\n  EFI_STATUS  Status;\n\n${ctors}  (VOID)Status;\n}\n\n")
  string(APPEND c "VOID\nEFIAPI\nProcessLibraryDestructorList (\n  IN EFI_HANDLE        ImageHandle,\n  IN EFI_SYSTEM_TABLE  *SystemTable\n  )\n{\n  EFI_STATUS  Status;\n\n${dtors}  (VOID)Status;\n}\n\n")
  string(APPEND c "EFI_STATUS\nEFIAPI\nProcessModuleEntryPointList (\n  IN EFI_HANDLE        ImageHandle,\n  IN EFI_SYSTEM_TABLE  *SystemTable\n  )\n{\n  return ${entry_point} (ImageHandle, SystemTable);\n}\n")

  _brisel_write_if_changed("${dir}/AutoGen.h" "${h}")
  _brisel_write_if_changed("${dir}/AutoGen.cpp" "${c}")
endfunction()

# Compile options shared by both builds of driver code.
set(BRISEL_DRIVER_CXX_FLAGS
  -std=c++17 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-builtin -fno-stack-protector -Wall -Wextra -Werror -Wno-unused-parameter
  # File names in assertion reports are relative to the source tree (and to
  # the build tree for the generated AutoGen.cpp), whichever folder builds.
  "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/="
  "-fmacro-prefix-map=${CMAKE_BINARY_DIR}/=")

# The target and code generation of PE32+ images (the driver's, and our UEFI
# applications'): x86-64 Microsoft ABI, no red zone, no SSE.
set(BRISEL_IMAGE_TARGET_FLAGS
  --target=x86_64-unknown-windows-msvc -mno-red-zone
  -fshort-wchar -fno-asynchronous-unwind-tables -mno-mmx -mno-sse -mno-sse2
  -Os -nostdinc -fno-ms-compatibility)

# The fixed configuration values that a driver source reads: the names of
# this board's values that occur in it or in the headers it includes (from
# its own folder or Include/, followed through their own includes). A
# change to any of these files runs the configuration again, so the list
# follows the code.
function(_brisel_source_pcds out src)
  get_property(known GLOBAL PROPERTY "BRISEL_SOURCE_PCDS:${src}" SET)
  if(known)
    get_property(pcds GLOBAL PROPERTY "BRISEL_SOURCE_PCDS:${src}")
    set(${out} "${pcds}" PARENT_SCOPE)
    return()
  endif()
  set(pending "${src}")
  set(seen "")
  set(names "")
  while(pending)
    list(POP_FRONT pending file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${file}")
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(READ "${file}" text)
    string(REGEX MATCHALL "Pcd[A-Za-z0-9_]+" found "${text}")
    list(APPEND names ${found})
    get_filename_component(file_dir "${file}" DIRECTORY)
    string(REGEX MATCHALL "#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]" includes "${text}")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]$" "\\1" header "${include}")
      foreach(base IN ITEMS "${file_dir}" "${CMAKE_SOURCE_DIR}/Include")
        if(EXISTS "${base}/${header}")
          get_filename_component(path "${base}/${header}" REALPATH)
          list(APPEND pending "${path}")
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(pcds "")
  foreach(pcd IN LISTS BRISEL_PCDS)
    if(pcd IN_LIST names)
      list(APPEND pcds ${pcd})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "BRISEL_SOURCE_PCDS:${src}" "${pcds}")
  set(${out} "${pcds}" PARENT_SCOPE)
endfunction()

# The AutoGen.h that one source of a module is compiled with in the variant
# whose _brisel_autogen ran last: the variant's header with only the fixed
# integers and booleans that the source reads. Its folder is named after
# its text, so every variant that gives those values the same settings
# shares it, and with it the source's objects: a source that reads no
# variant setting is compiled once for all variants, the serial console
# once per serial configuration. A source that comes to read another
# value names it, so the configuration finds it; a value it reads without
# naming it is not defined for it and does not compile. Sets
# <out>_DIR and <out>_KEY.
function(_brisel_source_autogen out module src)
  _brisel_source_pcds(pcds "${src}")
  set(fixed "")
  foreach(pcd IN LISTS pcds)
    if(DEFINED BRISEL_AUTOGEN_FIXED_${pcd})
      string(APPEND fixed "${BRISEL_AUTOGEN_FIXED_${pcd}}")
    endif()
  endforeach()
  set(h "${BRISEL_AUTOGEN_TOP}${fixed}${BRISEL_AUTOGEN_REST}")
  string(MD5 key "${h}")
  string(SUBSTRING "${key}" 0 12 key)
  set(dir "${CMAKE_BINARY_DIR}/modules/${module}/shared/${key}")
  _brisel_write_if_changed("${dir}/AutoGen.h"
    "// Generated by the build from the module description of ${module}, for its sources that read these values. Do not edit.\n${h}")
  set(${out}_DIR "${dir}" PARENT_SCOPE)
  set(${out}_KEY "${key}" PARENT_SCOPE)
endfunction()

# Compiles an object library's sources as the host build of a driver
# module, with the AutoGen.h in dir.
function(_brisel_host_objects target dir)
  add_library(${target} OBJECT)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/Include" "${dir}")
  target_compile_options(${target} PRIVATE ${BRISEL_DRIVER_CXX_FLAGS}
    -include "${dir}/AutoGen.h" -fvisibility=hidden -fPIC
    -g  # always debuggable: a debugger releases the dead loop by name
    $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_compile_definitions(${target} PRIVATE BRISEL_HOST_BUILD=1)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 17)
endfunction()

function(brisel_module name)
  cmake_parse_arguments(ARG "" "BASE_NAME;ENTRY_POINT" "SOURCES;LIBRARIES" ${ARGN})
  set(common "")
  foreach(src IN LISTS ARG_SOURCES)
    list(APPEND common "${CMAKE_CURRENT_LIST_DIR}/${src}")
  endforeach()
  # The host build always carries the connector through which the machine
  # that loads it receives its hardware accesses.
  set(host_sources "${CMAKE_SOURCE_DIR}/Kit/Host/HostConnector.cpp")
  set(image_sources "")
  foreach(lib IN LISTS ARG_LIBRARIES)
    get_property(defined GLOBAL PROPERTY BRISEL_LIB_${lib}_DEFINED)
    if(NOT defined)
      message(FATAL_ERROR "module ${name}: no library instance named ${lib}")
    endif()
    get_property(s GLOBAL PROPERTY BRISEL_LIB_${lib}_SOURCES)
    get_property(hs GLOBAL PROPERTY BRISEL_LIB_${lib}_HOST_SOURCES)
    get_property(is GLOBAL PROPERTY BRISEL_LIB_${lib}_IMAGE_SOURCES)
    list(APPEND common ${s})
    list(APPEND host_sources ${hs})
    list(APPEND image_sources ${is})
  endforeach()

  foreach(variant IN LISTS BRISEL_VARIANTS)
    _brisel_check_variant(${variant})
    set(dir "${CMAKE_BINARY_DIR}/modules/${name}/${variant}")
    _brisel_autogen("${dir}" ${name} "${ARG_BASE_NAME}" ${ARG_ENTRY_POINT} ${variant} "${ARG_LIBRARIES}")

    # Host build: a shared object the simulator loads afresh for every
    # scenario. Only the entry point, the connector attach routine and the
    # patchable values are visible. The sources' objects come from one
    # object library per shared AutoGen.h, which holds every source with
    # that header (all of them read the same values, so each variant that
    # uses the library wants all its objects); AutoGen.cpp is the variant's.
    set(host_objects "")
    foreach(src IN LISTS common host_sources)
      _brisel_source_autogen(shared ${name} "${src}")
      set(objects ${name}-host-objects-${shared_KEY})
      if(NOT TARGET ${objects})
        _brisel_host_objects(${objects} "${shared_DIR}")
      endif()
      get_target_property(sources ${objects} SOURCES)
      if(NOT src IN_LIST sources)
        target_sources(${objects} PRIVATE "${src}")
      endif()
      list(APPEND host_objects "$<TARGET_OBJECTS:${objects}>")
    endforeach()
    set(autogen_objects ${name}-host-autogen-${variant})
    _brisel_host_objects(${autogen_objects} "${dir}")
    target_sources(${autogen_objects} PRIVATE "${dir}/AutoGen.cpp")
    list(APPEND host_objects "$<TARGET_OBJECTS:${autogen_objects}>")
    list(REMOVE_DUPLICATES host_objects)

    set(host_target ${name}-host-${variant})
    add_library(${host_target} MODULE ${host_objects})
    set_target_properties(${host_target} PROPERTIES
      PREFIX "" OUTPUT_NAME "${name}-${variant}" SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin/host")
    # The same objects as a static library, for benchmarks that call the
    # driver's routines directly.
    add_library(${name}-host-static-${variant} STATIC EXCLUDE_FROM_ALL ${host_objects})
    # The driver takes nothing from the host's libraries: outside a
    # sanitizer build (whose runtime the executable provides) the module
    # links without them and may leave no symbol unresolved.
    if(NOT BRISEL_SANITIZE)
      target_link_options(${host_target} PRIVATE -nodefaultlibs -Wl,--no-undefined)
    endif()

    # Image build: PE32+ EFI runtime driver, from the same shared headers.
    set(image_objects "")
    foreach(src IN LISTS common image_sources)
      _brisel_source_autogen(shared ${name} "${src}")
      _brisel_image_object(object ${name} "${src}" "${shared_DIR}" ${shared_KEY})
      list(APPEND image_objects "${object}")
    endforeach()
    _brisel_image_object(object ${name} "${dir}/AutoGen.cpp" "${dir}" ${variant})
    list(APPEND image_objects "${object}")
    brisel_image(${name} ${variant} ${image_objects})
  endforeach()
endfunction()

# A host program (benchmark, test) whose sources call the module's library
# interfaces directly: compiled as the module's host build in that variant
# is, with its AutoGen.h (the configuration values the debug macros and the
# PCD access read, the patchable values' declarations).
function(brisel_host_program target module variant)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/Include")
  target_compile_definitions(${target} PRIVATE BRISEL_HOST_BUILD=1)
  target_compile_options(${target} PRIVATE -include "${CMAKE_BINARY_DIR}/modules/${module}/${variant}/AutoGen.h")
endfunction()

# The PE32+ image of one module variant, compiled with clang for the
# Microsoft x64 ABI and linked with lld-link.
#
# Every page of a runtime driver stays taken from the operating system for
# good, so the image is built for size:
#   -Oz                        smallest code;
#   function and data sections with /opt:ref: what nothing calls is dropped;
#   -flto                      the whole module is optimised as one at the
#                              link: routines inlined across libraries, and
#                              code that the variant's fixed configuration
#                              values never reach (the PCI UART discovery
#                              with an empty device list) dropped;
#   /merge:.rdata=.text        read-only data shares the code's pages (read
#                              and execute, never write: .data stays the one
#                              writable section, and it is not executable).
#
# _brisel_image_object(out module src dir key) sets out to the object of src
# compiled with the AutoGen.h in dir, in image-obj/<module>/<key>/; the first
# call for a source and key adds its compile step, later ones share it.
function(_brisel_image_object out module src dir key)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
  if(rel MATCHES "^\\.\\.")
    file(RELATIVE_PATH rel "${CMAKE_BINARY_DIR}" "${src}")
  endif()
  string(REGEX REPLACE "[/.]" "_" objname "${rel}")
  set(obj "${CMAKE_BINARY_DIR}/image-obj/${module}/${key}/${objname}.obj")
  set(${out} "${obj}" PARENT_SCOPE)
  get_property(defined GLOBAL PROPERTY "BRISEL_IMAGE_OBJECT:${obj}" SET)
  if(defined)
    return()
  endif()
  set_property(GLOBAL PROPERTY "BRISEL_IMAGE_OBJECT:${obj}" TRUE)
  # The driver's size options come after the shared target flags: -Oz
  # replaces their -Os.
  add_custom_command(OUTPUT "${obj}"
    COMMAND "${BRISEL_IMAGE_CXX}" ${BRISEL_DRIVER_CXX_FLAGS} ${BRISEL_IMAGE_TARGET_FLAGS}
            -Oz -ffunction-sections -fdata-sections -flto
            "-I${CMAKE_SOURCE_DIR}/Include" "-I${dir}" -include "${dir}/AutoGen.h"
            -MD -MF "${obj}.d" -c "${src}" -o "${obj}"
    DEPENDS "${src}" "${dir}/AutoGen.h"
    DEPFILE "${obj}.d"
    COMMENT "Image: ${rel} (${key})"
    VERBATIM)
endfunction()

function(brisel_image name variant)
  set(objects ${ARGN})
  set(image "${CMAKE_BINARY_DIR}/bin/image/${name}-${variant}.efi")
  add_custom_command(OUTPUT "${image}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/bin/image"
    COMMAND "${BRISEL_IMAGE_LINKER}" /nologo /subsystem:efi_runtime_driver
            /entry:_ModuleEntryPoint /nodefaultlib /Brepro
            /opt:ref /merge:.rdata=.text /debug:none "/out:${image}" ${objects}
    DEPENDS ${objects}
    COMMENT "Image: linking ${name}-${variant}.efi"
    VERBATIM)
  add_custom_target(${name}-image-${variant} ALL DEPENDS "${image}")
  set_target_properties(${name}-image-${variant} PROPERTIES BRISEL_FILE "${image}")
endfunction()
