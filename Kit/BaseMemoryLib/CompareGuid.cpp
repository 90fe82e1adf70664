/** @file
  GUID comparison.
**/
#include <Base.h>
#include <Library/BaseMemoryLib.h>

// Compares two GUIDs byte by byte, stopping at the first difference, so neither needs more than
// byte alignment.
BOOLEAN
EFIAPI
CompareGuid (
  IN CONST GUID *Guid1,
  IN CONST GUID *Guid2
)
{
  CONST UINT8 *Left;
  CONST UINT8 *Right;
  UINTN        Index;

  Left  = (CONST UINT8 *)Guid1;
  Right = (CONST UINT8 *)Guid2;
  for (Index = 0; Index < sizeof (GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}
