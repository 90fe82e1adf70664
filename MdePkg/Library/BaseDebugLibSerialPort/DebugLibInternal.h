/** @file
  What the debug library's sources share: the diagnostic ports, the message
  hook and the dead loop.
**/
#ifndef BRISEL_DEBUG_LIB_INTERNAL_H_
#define BRISEL_DEBUG_LIB_INTERNAL_H_

#include <Base.h>
#include <Library/DebugLib.h>

//
// Every message and report is formatted into a buffer of this size on the
// stack of its call: at most 255 characters and the NUL.
//
#define DEBUG_MESSAGE_BUFFER_SIZE 256

//
// Diagnostic port written with an 8-bit code on every assertion report, and
// again when the dead loop starts.
//
#define DEBUG_ASSERT_CODE_PORT 0xCB0
#define DEBUG_ASSERT_CODE      0xD2

//
// Diagnostic port written with a 32-bit signal when the dead loop starts and
// when it is left: the letters "Loop" and "LEnd", most significant byte
// first.
//
#define DEAD_LOOP_SIGNAL_PORT  0xE8
#define DEAD_LOOP_ENTER_SIGNAL 0x4C6F6F70
#define DEAD_LOOP_LEAVE_SIGNAL 0x4C456E64

//
// The platform's extension point for messages of DEBUG_MESSAGE_HOOK_LEVELS:
// the formatted text and the number of characters the formatter produced.
//
VOID EFIAPI DebugMessageHook (IN CONST CHAR8 *Text, IN UINTN Length);

//
// Signals on the diagnostic ports and spins until a debugger releases it.
//
VOID EFIAPI CpuDeadLoop (VOID);

#endif
