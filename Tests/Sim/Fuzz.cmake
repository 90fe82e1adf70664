# The fuzz targets under libFuzzer (the replays of their kept inputs are in
# CMakeLists.txt beside this file). The top CMakeLists.txt includes this
# file, so that its steps are written with the top directory's, first in
# Ninja's build file: Ninja starts the steps that are ready in that order,
# and the fuzz targets' copy of the board file reader is the longest compile
# of the default tree, which would otherwise end the build.
#
# Built with clang whatever the host compiler is, from the sources of the
# simulator and the firmware core that the two targets reach, compiled with
# coverage (one object each, shared by both targets, in an archive so that
# each target links only what it uses). Needs clang's fuzzer runtime
# (Debian: libclang-rt-14-dev). The targets carry their own AddressSanitizer
# and UndefinedBehaviorSanitizer whatever the preset, so one build tree
# fuzzing is enough: the others set BRISEL_FUZZ off (they still replay the
# kept inputs).
set(fuzz_regressions "${CMAKE_CURRENT_LIST_DIR}/fuzz")
get_target_property(trap_image BriselTrapImage BRISEL_FILE)
get_filename_component(trap_image_dir "${trap_image}" DIRECTORY)
option(BRISEL_FUZZ "Build the fuzz targets and run them under libFuzzer as tests" ON)
execute_process(COMMAND "${BRISEL_IMAGE_CXX}" -print-resource-dir
  OUTPUT_VARIABLE clang_resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT BRISEL_FUZZ)
  # Fuzzed in another build tree.
elseif(NOT EXISTS "${clang_resource_dir}/lib/linux/libclang_rt.fuzzer-x86_64.a")
  message(WARNING "clang's fuzzer runtime is missing (${clang_resource_dir}): no fuzz targets and no fuzz tests")
else()
  set(fuzz_flags -std=c++20 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=all
      "-I${PROJECT_SOURCE_DIR}" "-I${PROJECT_SOURCE_DIR}/Include")
  set(fuzz_dir "${CMAKE_BINARY_DIR}/fuzz")
  # What the targets link: the image loader's check, mapping and process
  # (PeImageFuzz), the board file with the board and every device it can
  # describe (BoardFileFuzz), and brisel-fw's volume reader and writer
  # (FlashImageFuzz, with Debian's liblzma as it is). The rest of the
  # simulator (the machine, the firmware, the trace and its writers) is
  # never reached from any,
  # and compiling it instrumented cost as much again. A target that comes to
  # need another file fails to link, naming its symbol: add the file here.
  set(fuzz_sim_sources
    Firmware/Bytes.cpp Firmware/PeImage.cpp Firmware/Text.cpp
    Sim/Sandbox/ImageArena.cpp Sim/Sandbox/ImageModule.cpp Sim/Sandbox/ImageProcess.cpp Sim/Sandbox/ImageFile.cpp
    Sim/Board/Models/AcpiGpe0.cpp Sim/Board/Models/AcpiPm1Control.cpp Sim/Board/Models/AcpiPm1Event.cpp Sim/Board/Board.cpp Sim/Scenario/BoardFile.cpp Sim/Board/Bus.cpp
    Sim/Board/Models/Cmos.cpp Sim/Board/Models/DiagnosticPorts.cpp Sim/Board/Pci/FabricFunction.cpp Sim/Board/Pci/PciBridge.cpp Sim/Board/Pci/PciConfigPorts.cpp
    Sim/Board/Pci/PciEndpoint.cpp Sim/Board/Pci/PciFunction.cpp Sim/Board/Pci/PciHierarchy.cpp Sim/Scenario/PciSetup.cpp Sim/Board/Models/PmRegisters.cpp
    Sim/Common/ReadFile.cpp Sim/Board/Models/ResetControl.cpp Sim/Board/Models/SuperIo.cpp Sim/Board/Models/Uart16550.cpp
    Tools/brisel-fw/FirmwareFile.cpp Tools/brisel-fw/FlashImage.cpp Tools/brisel-fw/Lzma.cpp Tools/brisel-fw/Pi.cpp)
  set(sim_sources "")
  foreach(library IN ITEMS BriselSim BriselFirmwareCore BriselFw)
    get_target_property(sources ${library} SOURCES)
    get_target_property(source_dir ${library} SOURCE_DIR)
    foreach(source IN LISTS sources)
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${source_dir}")
      file(RELATIVE_PATH name "${PROJECT_SOURCE_DIR}" "${source}")
      list(APPEND sim_sources "${name}")
    endforeach()
  endforeach()
  set(sim_objects "")
  foreach(name IN LISTS fuzz_sim_sources)
    if(NOT name IN_LIST sim_sources)
      message(FATAL_ERROR "fuzz targets: ${name} is not a source of the simulator, the firmware core or brisel-fw")
    endif()
    set(source "${PROJECT_SOURCE_DIR}/${name}")
    set(object "${fuzz_dir}/objects/${name}.o")
    add_custom_command(OUTPUT "${object}"
      COMMAND "${BRISEL_IMAGE_CXX}" ${fuzz_flags} -fsanitize=fuzzer-no-link -MD -MF "${object}.d"
              -c "${source}" -o "${object}"
      DEPFILE "${object}.d"
      COMMENT "Fuzz build: ${name}"
      VERBATIM)
    list(APPEND sim_objects "${object}")
  endforeach()
  set(sim_archive "${fuzz_dir}/libBriselSimFuzz.a")
  add_custom_command(OUTPUT "${sim_archive}"
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${sim_archive}"
    COMMAND "${CMAKE_AR}" qcs "${sim_archive}" ${sim_objects}
    DEPENDS ${sim_objects}
    VERBATIM)

  # brisel_fuzz_test(NAME SOURCE ARGS...): bin/NAME from SOURCE and the
  # simulator, and its CTest run from a fresh corpus, the seed folders and
  # further libFuzzer options in ARGS: six jobs at once for 8 seconds each,
  # started first, on the cores they take (fuzz-jobs.sh). Independent jobs
  # rather than libFuzzer's -fork: a forked job starts again from the merged
  # corpus every few seconds, and a fork run waits for its last jobs. An
  # input that fails is written to the build's fuzz/ folder
  # (NAME-crash-...), to be kept in fuzz/ beside this file once fixed; the
  # failed job's log is in fuzz/NAME-jobs.
  function(brisel_fuzz_test name source)
    set(binary "${CMAKE_BINARY_DIR}/bin/${name}")
    set(object "${fuzz_dir}/objects/${name}.o")
    add_custom_command(OUTPUT "${object}"
      COMMAND "${BRISEL_IMAGE_CXX}" ${fuzz_flags} -fsanitize=fuzzer-no-link -MD -MF "${object}.d"
              -c "${CMAKE_CURRENT_LIST_DIR}/${source}" -o "${object}"
      DEPFILE "${object}.d"
      COMMENT "Fuzz build: ${source}"
      VERBATIM)
    add_custom_command(OUTPUT "${binary}"
      COMMAND "${BRISEL_IMAGE_CXX}" -fsanitize=fuzzer,address,undefined "${object}" "${sim_archive}" -ldl
              "${BRISEL_LZMA_LIBRARY}" -o "${binary}"
      DEPENDS "${object}" "${sim_archive}"
      COMMENT "Fuzz target: ${name}"
      VERBATIM)
    add_custom_target(Brisel-${name} ALL DEPENDS "${binary}")
    set(corpus "${fuzz_dir}/${name}-corpus")
    add_test(NAME ${name}.SixWorkersWithoutACrash
      COMMAND "${CMAKE_CURRENT_LIST_DIR}/fuzz-jobs.sh" "${corpus}" "${fuzz_dir}/${name}-jobs"
              "${binary}" -jobs=6 -workers=6 -reload=0 -max_total_time=8 -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 "-artifact_prefix=${fuzz_dir}/${name}-" "${corpus}" ${ARGN})
    set_tests_properties(${name}.SixWorkersWithoutACrash PROPERTIES TIMEOUT 120 LABELS fuzz PROCESSORS 6 COST 1000)
  endfunction()

  brisel_fuzz_test(PeImageFuzz PeImageFuzz.cpp "${CMAKE_BINARY_DIR}/bin/image" "${trap_image_dir}"
    "${fuzz_regressions}/pe-image")
  add_dependencies(Brisel-PeImageFuzz BriselTrapImage)
  brisel_fuzz_test(FlashImageFuzz ../Tools/FlashImageFuzz.cpp "${BRISEL_FLASH_SEEDS}")
  add_dependencies(Brisel-FlashImageFuzz BriselFlashSeedFiles)
  brisel_fuzz_test(BoardFileFuzz BoardFileFuzz.cpp
    "${PROJECT_SOURCE_DIR}/boards" "${fuzz_regressions}/board-file"
    "-dict=${fuzz_regressions}/board-file.dict")
endif()
