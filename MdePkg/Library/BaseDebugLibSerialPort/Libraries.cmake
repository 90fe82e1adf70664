# Debug library: messages and assertion reports on the serial console, the
# message hook, the diagnostic port codes, the breakpoint and the dead loop.
brisel_library(BaseDebugLibSerialPort
  SOURCES DebugLib.cpp DebugMessageHook.cpp CpuDeadLoop.cpp
  CONSTRUCTOR BaseDebugLibSerialPortConstructor BASE)
