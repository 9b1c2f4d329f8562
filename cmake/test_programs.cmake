# ZQ_TEST_BIN_DIR: the folder the tests start the built programs from. In a
# native build that is the build's bin/. In a cross build with an emulator a
# program that a test starts itself (zq-serve, zq-prep, zq-demo-tool) must
# run through the emulator too, so the tests find each one there as a small
# script that starts the emulator on the real program, under the real
# program's name.
set(ZQ_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(ZQ_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/emulated-bin)
  set(zq_emulator "")
  foreach(word ${CMAKE_CROSSCOMPILING_EMULATOR})
    string(APPEND zq_emulator "'${word}' ")
  endforeach()
  foreach(program zq-serve zq-prep zq-demo-tool)
    file(CONFIGURE OUTPUT ${ZQ_TEST_BIN_DIR}/${program}
         CONTENT "#!/bin/sh\nexec ${zq_emulator}'${CMAKE_BINARY_DIR}/bin/${program}' \"$@\"\n")
    file(CHMOD ${ZQ_TEST_BIN_DIR}/${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endif()
