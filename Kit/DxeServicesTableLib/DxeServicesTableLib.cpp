/** @file
  Fills gDS from the system table's configuration table.

  A firmware without the table is not an error here: gDS stays NULL and the
  library's users do without the memory space services.
**/
#include <Uefi.h>
#include <Guid/DxeServices.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DxeServicesTableLib.h>

EFI_GUID          gEfiDxeServicesTableGuid = DXE_SERVICES_TABLE_GUID;
EFI_DXE_SERVICES *gDS                      = nullptr;

EFI_STATUS
EFIAPI
DxeServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
)
{
  UINTN Index;

  if (SystemTable->ConfigurationTable == NULL) {
    return EFI_SUCCESS;
  }

  for (Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid (&SystemTable->ConfigurationTable[Index].VendorGuid, &gEfiDxeServicesTableGuid)) {
      gDS = (EFI_DXE_SERVICES *)SystemTable->ConfigurationTable[Index].VendorTable;
      break;
    }
  }

  return EFI_SUCCESS;
}
