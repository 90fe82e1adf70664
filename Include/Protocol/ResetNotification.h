/** @file
  The reset notification protocol (UEFI 2.7 and later): lets other code
  register functions that ResetSystem calls, with its own arguments, before
  the platform resets or powers off.
**/
#ifndef BRISEL_PROTOCOL_RESET_NOTIFICATION_H_
#define BRISEL_PROTOCOL_RESET_NOTIFICATION_H_

#include <Uefi.h>

#define EFI_RESET_NOTIFICATION_PROTOCOL_GUID         \
  {                                                  \
    0x9DA34AE0, 0xEAF9, 0x4BBF,                      \
    {                                                \
      0x8E, 0xC3, 0xFD, 0x60, 0x22, 0x6C, 0x44, 0xBE \
    }                                                \
  }

extern EFI_GUID gEfiResetNotificationProtocolGuid;

typedef struct _EFI_RESET_NOTIFICATION_PROTOCOL EFI_RESET_NOTIFICATION_PROTOCOL;

//
// A notification function has ResetSystem's own type: it is called with the
// arguments ResetSystem was called with.
//
typedef EFI_STATUS (EFIAPI *EFI_REGISTER_RESET_NOTIFY) (
  IN EFI_RESET_NOTIFICATION_PROTOCOL *This,
  IN EFI_RESET_SYSTEM                 ResetFunction
);
typedef EFI_STATUS (EFIAPI *EFI_UNREGISTER_RESET_NOTIFY) (
  IN EFI_RESET_NOTIFICATION_PROTOCOL *This,
  IN EFI_RESET_SYSTEM                 ResetFunction
);

struct _EFI_RESET_NOTIFICATION_PROTOCOL {
  EFI_REGISTER_RESET_NOTIFY   RegisterResetNotify;
  EFI_UNREGISTER_RESET_NOTIFY UnregisterResetNotify;
};

static_assert (OFFSET_OF (EFI_RESET_NOTIFICATION_PROTOCOL, RegisterResetNotify) == 0, "RegisterResetNotify first");
static_assert (OFFSET_OF (EFI_RESET_NOTIFICATION_PROTOCOL, UnregisterResetNotify) == 8, "UnregisterResetNotify");
static_assert (sizeof (EFI_RESET_NOTIFICATION_PROTOCOL) == 16, "reset notification protocol record");

#endif
