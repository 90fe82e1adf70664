/** @file
  The dead loop that may follow an assertion report: it holds the processor
  where the failure happened until a debugger lets it go on.

  It is a function of its own in a file of its own, so that a debugger finds
  its frame and its counter: setting Index to any value other than 0 ends the
  loop, after which the leave signal goes out and the caller carries on.
**/
#include <Base.h>
#include <Library/IoLib.h>

#include "DebugLibInternal.h"

VOID
  EFIAPI
  CpuDeadLoop (
    VOID
  )
{
  volatile UINTN Index;

  IoWrite8 (DEBUG_ASSERT_CODE_PORT, DEBUG_ASSERT_CODE);
  IoWrite32 (DEAD_LOOP_SIGNAL_PORT, DEAD_LOOP_ENTER_SIGNAL);

  for (Index = 0; Index == 0;) {
  }

  IoWrite32 (DEAD_LOOP_SIGNAL_PORT, DEAD_LOOP_LEAVE_SIGNAL);
}
