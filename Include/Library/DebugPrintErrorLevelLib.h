/** @file
  The run-time debug print level against which the debug library filters
  messages: a message passes when its level shares a bit with it.
**/
#ifndef BRISEL_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
#define BRISEL_DEBUG_PRINT_ERROR_LEVEL_LIB_H_

#include <Base.h>

UINT32 EFIAPI GetDebugPrintErrorLevel (VOID);

//
// The lookup's fast path for the calling sites: the settled level, widened
// with zero bits, and all ones until the level is settled (or before the
// instance's constructor has run). A message it does not reject still goes
// through GetDebugPrintErrorLevel, which settles the level; one it rejects
// would have been rejected there without any service being called. Volatile:
// an event notification may change the level between two calling sites.
//
extern volatile UINTN gDebugPrintErrorLevelFilter;

STATIC inline BOOLEAN
DebugPrintLevelRejects (
  IN CONST UINTN ErrorLevel
)
{
  return (ErrorLevel & gDebugPrintErrorLevelFilter) == 0;
}

#endif
