/** @file
  The reset notification protocol of the reset-notify build: functions that
  other code registers, called by ResetSystem before it touches any reset
  hardware.
**/
#ifndef BRISEL_RESET_NOTIFICATION_H_
#define BRISEL_RESET_NOTIFICATION_H_

#include <Uefi.h>
#include <Protocol/ResetNotification.h>

//
// The protocol's interface, installed beside the reset architectural
// protocol.
//
extern EFI_RESET_NOTIFICATION_PROTOCOL mResetNotification;

/**
  Calls every registered function, in registration order, with ResetSystem's
  own arguments. A function that calls ResetSystem again does not start the
  notifications over: that nested call goes straight to the reset.
**/
VOID
NotifyResetFunctions (
  IN EFI_RESET_TYPE  ResetType,
  IN EFI_STATUS      ResetStatus,
  IN UINTN           DataSize,
  IN VOID *ResetData OPTIONAL
);

/**
  Converts the registered functions' addresses for the operating system's
  virtual address map. Called from a virtual-address-change notification.
**/
VOID
  ConvertResetNotifications (
    VOID
  );

#endif
