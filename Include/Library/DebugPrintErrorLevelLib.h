/** @file
  The run-time debug print level against which the debug library filters
  messages: a message passes when its level shares a bit with it.
**/
#ifndef BRISEL_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
#define BRISEL_DEBUG_PRINT_ERROR_LEVEL_LIB_H_

#include <Base.h>

UINT32 EFIAPI GetDebugPrintErrorLevel (VOID);

#endif
