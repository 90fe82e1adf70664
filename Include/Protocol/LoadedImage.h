/** @file
  The loaded image protocol (UEFI 2.10, section 9.1): installed by the firmware
  on every image handle; tells where the image lies and what memory it uses.
**/
#ifndef BRISEL_PROTOCOL_LOADED_IMAGE_H_
#define BRISEL_PROTOCOL_LOADED_IMAGE_H_

#include <Uefi.h>
#include <Uefi/UefiMemory.h>

#define EFI_LOADED_IMAGE_PROTOCOL_GUID               \
  {                                                  \
    0x5B1B31A1, 0x9562, 0x11D2,                      \
    {                                                \
      0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B \
    }                                                \
  }

/* Filled in by the firmware and read by other images, so the layout is fixed. Revision takes 4
   bytes and is followed by 4 bytes of padding, which puts ParentHandle at byte 8. */
typedef struct {
  UINT32             Revision;
  EFI_HANDLE         ParentHandle;
  EFI_SYSTEM_TABLE  *SystemTable;
  EFI_HANDLE         DeviceHandle;
  VOID              *FilePath;
  VOID              *Reserved;
  UINT32             LoadOptionsSize;
  VOID              *LoadOptions;
  /* The loaded image occupies the addresses from ImageBase up to, but not including, ImageBase +
     ImageSize. */
  VOID              *ImageBase;
  UINT64             ImageSize;
  /* The two memory types are 4 bytes each and share bytes 80 to 87, so Unload lands at 88 and the
     record ends at 96. With 8-byte enumerations the record would grow to 104. */
  EFI_MEMORY_TYPE    ImageCodeType;
  EFI_MEMORY_TYPE    ImageDataType;
  EFI_UNUSED_SERVICE Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 16, "SystemTable");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48, "LoadOptionsSize");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56, "LoadOptions");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64, "ImageBase");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72, "ImageSize");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80, "ImageCodeType");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 84, "ImageDataType");
static_assert (sizeof (EFI_LOADED_IMAGE_PROTOCOL) == 96, "loaded image protocol record");

#endif
