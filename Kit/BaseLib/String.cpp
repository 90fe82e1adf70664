/** @file
  ASCII string routines.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

// Counts the characters before the terminating NUL; a NULL string asserts, then yields 0.
UINTN
EFIAPI
AsciiStrLen (
  IN CONST CHAR8 *String
)
{
  UINTN Length;

  ASSERT (String != NULL);
  if (String == nullptr) {
    return 0;
  }

  for (Length = 0; String[Length] != '\0'; Length++) {
  }

  return Length;
}
