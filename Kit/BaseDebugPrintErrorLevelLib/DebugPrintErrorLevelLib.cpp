/** @file
  Print level instance with a level fixed at build time.
**/
#include <Base.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/PcdLib.h>

UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  )
{
  return FixedPcdGet32 (PcdFixedDebugPrintErrorLevel);
}
