/** @file
  The message hook: sees every message whose level has DEBUG_ERROR,
  DEBUG_INFO or DEBUG_WARN, formatted, before the print level filters it. A
  platform that wants those messages elsewhere as well (a log buffer, a
  status code) puts that here. This board sends its messages to the serial
  console only, so the hook does nothing.
**/
#include <Base.h>

#include "DebugLibInternal.h"

VOID
  EFIAPI
  DebugMessageHook (
    IN CONST CHAR8 *Text,
    IN UINTN        Length
  )
{
}
