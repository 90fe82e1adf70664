/** @file
  Memory types and memory attributes (UEFI 2.10, section 7.2), and the
  memory attributes table that the firmware publishes in the configuration
  table for the operating system (section 4.6.4).
**/
#ifndef BRISEL_UEFI_MEMORY_H_
#define BRISEL_UEFI_MEMORY_H_

#include <Uefi.h>

typedef enum : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

static_assert (sizeof (EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE is a 32-bit enumeration");

#define EFI_PAGE_SIZE 0x1000

//
// Memory attributes of a memory descriptor.
//
#define EFI_MEMORY_UC      0x0000000000000001ull
#define EFI_MEMORY_WB      0x0000000000000008ull
#define EFI_MEMORY_RP      0x0000000000002000ull
#define EFI_MEMORY_XP      0x0000000000004000ull
#define EFI_MEMORY_RO      0x0000000000020000ull
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull

//
// The memory attributes table: the runtime memory that the memory map
// describes, split where the permissions differ (for images, per section).
// The entries are EFI_MEMORY_DESCRIPTORs of DescriptorSize bytes each.
//
#define EFI_MEMORY_ATTRIBUTES_TABLE_GUID             \
  {                                                  \
    0xDCFA911D, 0x26EB, 0x469F,                      \
    {                                                \
      0xA2, 0x20, 0x38, 0xB7, 0xDC, 0x46, 0x12, 0x20 \
    }                                                \
  }

typedef struct {
  UINT32 Version;
  UINT32 NumberOfEntries;
  UINT32 DescriptorSize;
  UINT32 Flags;
  // EFI_MEMORY_DESCRIPTOR  Entry[NumberOfEntries];
} EFI_MEMORY_ATTRIBUTES_TABLE;

static_assert (sizeof (EFI_MEMORY_ATTRIBUTES_TABLE) == 16, "memory attributes table header");
static_assert (sizeof (EFI_MEMORY_DESCRIPTOR) == 40, "memory descriptor");

#endif
