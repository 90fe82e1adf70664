/** @file
  Signatures of the boot services that the driver never calls but our UEFI
  test applications do (UEFI 2.10, section 7). EFI_BOOT_SERVICES in
  UefiSpec.h keeps these slots as EFI_UNUSED_SERVICE; a caller converts the
  slot to the type given here.
**/
#ifndef BRISEL_UEFI_BOOT_SERVICE_TYPES_H_
#define BRISEL_UEFI_BOOT_SERVICE_TYPES_H_

#include <Uefi.h>
#include <Uefi/UefiMemory.h>

typedef enum {
  AllHandles,
  ByRegisterNotify,
  ByProtocol
} EFI_LOCATE_SEARCH_TYPE;

typedef EFI_STATUS (EFIAPI *EFI_LOCATE_HANDLE_BUFFER) (
  IN EFI_LOCATE_SEARCH_TYPE SearchType,
  IN EFI_GUID *Protocol     OPTIONAL,
  IN VOID *SearchKey        OPTIONAL,
  OUT UINTN                *NoHandles,
  OUT EFI_HANDLE          **Buffer
);

typedef EFI_STATUS (EFIAPI *EFI_FREE_POOL) (IN VOID *Buffer);

typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_POOL) (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);

typedef EFI_STATUS (EFIAPI *EFI_GET_MEMORY_MAP) (
  IN OUT UINTN              *MemoryMapSize,
  OUT EFI_MEMORY_DESCRIPTOR *MemoryMap,
  OUT UINTN                 *MapKey,
  OUT UINTN                 *DescriptorSize,
  OUT UINT32                *DescriptorVersion
);

typedef EFI_STATUS (EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE) (IN EFI_GUID *Guid, IN VOID *Table);

#endif
