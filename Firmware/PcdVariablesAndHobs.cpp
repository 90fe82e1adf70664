// What the platform's boot-time drivers and earlier phases hold: the PCD
// protocol's one dynamic token, the variable store behind the variable
// access protocol, and the HOB list.
#include "Firmware/Core.h"
#include "Firmware/Text.h"

#include <Pi/PiHob.h>

namespace fwcore {

namespace {

UINTN NameLength(const CHAR16* Name) {
  UINTN Length = 0;
  while (Name[Length] != 0) {
    ++Length;
  }
  return Length;
}

// The loop ends at the first difference or at the end of A, so the last comparison is TRUE only
// when both names end there. "ab" against "abc" stops at index 2, where 0 differs from 'c', and
// gives FALSE.
BOOLEAN SameName(const CHAR16* A, const CHAR16* B) {
  UINTN I = 0;
  for (; A[I] != 0 && A[I] == B[I]; ++I) {
  }
  return A[I] == B[I];
}

}  // namespace

// ---------------------------------------------------------------------------
// PCD protocol.

BOOLEAN Core::PcdGetBool(UINTN Token) {
  ServiceCall Call{};
  const UINTN Entry = Begin(Call, "GetBool");
  Call.AddDetail("token", Token);
  if (!Allowed(Entry, Call, "boot-time protocol member", kTplLimitPcd)) {
    return FALSE;
  }
  // GetBool returns a bare BOOLEAN and has no status to carry an error, so an unknown token is
  // reported through Fail and the caller just gets FALSE.
  if (Token != kColdResetFullResetToken) {
    Text Reason;
    Reason.Add("GetBool of PCD token ").Dec(Token).Add(", which the store does not hold");
    Fail(Entry, Call, Reason.Get());
    return FALSE;
  }
  const BOOLEAN Value = Config.ColdResetFullReset ? TRUE : FALSE;
  Call.SetValue(Value);
  TheHost->End(Entry, Call);
  return Value;
}

// ---------------------------------------------------------------------------
// Variable store and the variable access protocol.

const VariableRecord* Core::FindVariable(const EFI_GUID& Vendor, const CHAR16* Name) const {
  for (const VariableRecord& V : Variables) {
    if (V.InUse && SameGuid(V.Vendor, Vendor) && SameName(V.Name, Name)) {
      return &V;
    }
  }
  return nullptr;
}

BOOLEAN Core::SetVariable(const EFI_GUID& Vendor, const CHAR16* Name, const void* Data, UINTN Size, UINTN Attributes) {
  auto* V = const_cast<VariableRecord*>(FindVariable(Vendor, Name));
  if (V != nullptr) {
    // Releasing the old record before the search lets a rewrite reuse its slot even when every
    // other slot is taken, and keeps at most one record per vendor and name.
    V->InUse = FALSE;
  }
  // Deleting a variable that was not there succeeds too. Since no record is ever stored with Size
  // 0, VariableRead can take the first byte of a record's data without a check.
  if (Size == 0) {
    return TRUE;  // a write of no data deletes the variable
  }
  const UINTN Length = NameLength(Name);
  if (Size > kMaxVariableData || Length >= kMaxVariableName) {
    return FALSE;
  }
  for (VariableRecord& Free : Variables) {
    if (!Free.InUse) {
      ZeroBytes(&Free, sizeof(Free));
      Free.InUse = TRUE;
      Free.Vendor = Vendor;
      // Only the characters are copied; the terminating NUL that SameName relies on comes from the
      // ZeroBytes above, and the name length limit keeps room for it.
      CopyBytes(Free.Name, Name, Length * sizeof(CHAR16));
      Free.Size = static_cast<UINT16>(Size);
      CopyBytes(Free.Data, Data, Size);
      Free.Attributes = Attributes;
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS Core::VariableRead(VARIABLE_ACCESS_PROTOCOL* This, EFI_GUID* Vendor, CHAR16* Name, UINTN Flags,
                              UINT16* DataSize, VOID* Data) {
  ServiceCall Call{};
  if (Vendor != nullptr) {
    Call.AddGuid(*Vendor);
  }
  const UINTN Entry = Begin(Call, "VariableRead");
  if (!Allowed(Entry, Call, "boot-time protocol member", kTplLimitVariableAccess)) {
    return EFI_UNSUPPORTED;
  }
  Call.Variable = Name;
  Call.AddDetail("flags", Flags);
  if (DataSize != nullptr) {
    Call.AddDetail("size", *DataSize);
  }
  // A wrong This pointer is reported through Fail as an error of the run, before Injected or any
  // argument check gets a say.
  if (This != &VariableAccess.Head) {
    Text Reason;
    Reason.Add("VariableRead with a This pointer ")
        .Hex(reinterpret_cast<UINTN>(This))
        .Add(" that is not the protocol's interface");
    Fail(Entry, Call, Reason.Get());
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  // When Injected answers TRUE the empty branch skips the lookup, and Status goes to Finish as
  // Injected left it.
  if (Injected(Call, Status)) {
  } else if (Vendor == nullptr || Name == nullptr || DataSize == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (const VariableRecord* V = FindVariable(*Vendor, Name)) {
    // The size is checked before Data, so a caller can pass a size of 0 and a NULL buffer to learn
    // the size it needs. For a 4-byte variable that gives EFI_BUFFER_TOO_SMALL with *DataSize set
    // to 4.
    if (*DataSize < V->Size) {
      *DataSize = V->Size;
      Status = EFI_BUFFER_TOO_SMALL;
    } else if (Data == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      CopyBytes(Data, V->Data, V->Size);
      *DataSize = V->Size;
      Call.SetValue(V->Data[0]);
    }
  } else {
    Status = EFI_NOT_FOUND;
  }
  Finish(Entry, Call, Status);
  return Status;
}

EFI_STATUS Core::VariableWrite(VARIABLE_ACCESS_PROTOCOL* This, EFI_GUID* Vendor, CHAR16* Name, UINTN Flags,
                               UINT16 DataSize, VOID* Data) {
  ServiceCall Call{};
  if (Vendor != nullptr) {
    Call.AddGuid(*Vendor);
  }
  const UINTN Entry = Begin(Call, "VariableWrite");
  if (!Allowed(Entry, Call, "boot-time protocol member", kTplLimitVariableAccess)) {
    return EFI_UNSUPPORTED;
  }
  Call.Variable = Name;
  Call.AddDetail("flags", Flags);
  Call.AddDetail("size", DataSize);
  if (DataSize > 0 && Data != nullptr) {
    Call.SetValue(*static_cast<const UINT8*>(Data));
  }
  if (This != &VariableAccess.Head) {
    Text Reason;
    Reason.Add("VariableWrite with a This pointer ")
        .Hex(reinterpret_cast<UINTN>(This))
        .Add(" that is not the protocol's interface");
    Fail(Entry, Call, Reason.Get());
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Injected(Call, Status)) {
  } else if (Vendor == nullptr || Name == nullptr || (DataSize > 0 && Data == nullptr)) {
    // A NULL Data is accepted with a size of 0, because SetVariable takes that as a deletion and
    // does not read Data. Flags are stored as the variable's attributes.
    Status = EFI_INVALID_PARAMETER;
  } else if (!SetVariable(*Vendor, Name, Data, DataSize, Flags)) {
    Status = EFI_OUT_OF_RESOURCES;
  }
  Finish(Entry, Call, Status);
  return Status;
}

// ---------------------------------------------------------------------------
// HOB list.

BOOLEAN Core::AppendHob(const void* Bytes, UINTN Size) {
  // HOBs start on 8-byte boundaries, so the size is rounded up: 13 bytes take 16. HobBytes stays a
  // multiple of 8, and the zero fill clears the padding.
  const UINTN Padded = (Size + 7) & ~UINTN(7);
  if (Padded > sizeof(HobList) - HobBytes) {
    return FALSE;
  }
  auto* At = reinterpret_cast<UINT8*>(HobList) + HobBytes;
  ZeroBytes(At, Padded);
  CopyBytes(At, Bytes, Size);
  HobBytes += Padded;
  return TRUE;
}

BOOLEAN Core::AddHandoffHob() {
  // The PI hand-off information table HOB: its header and version; the
  // memory ranges it describes stay 0 (nothing here allocates from them).
  constexpr UINT16 kHobTypeHandoff = 0x0001;
  constexpr UINT16 kHandoffLength = 56;
  constexpr UINT32 kHandoffVersion = 9;
  UINT8 Hob[kHandoffLength] = {};
  const EFI_HOB_GENERIC_HEADER Header = {kHobTypeHandoff, kHandoffLength, 0};
  CopyBytes(Hob, &Header, sizeof(Header));
  // The version follows the 8-byte generic header directly; the remaining 44 of the 56 bytes keep
  // their zeros.
  CopyBytes(Hob + sizeof(Header), &kHandoffVersion, sizeof(kHandoffVersion));
  return AppendHob(Hob, sizeof(Hob));
}

// Length, when given, replaces only the HobLength written in the header. The space taken is still
// computed from Size, so the next HOB starts at the padded end whatever length a reader sees.
BOOLEAN Core::AddGuidHob(const EFI_GUID& Name, const void* Data, UINTN Size, const UINT16* Length) {
  // The header with its GUID is 24 bytes, so 5 bytes of data make 29, padded to 32. HobLength is a
  // 16-bit field, hence the second limit.
  const UINTN Padded = (sizeof(EFI_HOB_GUID_TYPE) + Size + 7) & ~UINTN(7);
  if (Padded > sizeof(HobList) - HobBytes || Padded > 0xFFFF) {
    return FALSE;
  }
  EFI_HOB_GUID_TYPE Header{};
  Header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Header.Header.HobLength = Length != nullptr ? *Length : static_cast<UINT16>(Padded);
  Header.Name = Name;
  auto* At = reinterpret_cast<UINT8*>(HobList) + HobBytes;
  ZeroBytes(At, Padded);
  CopyBytes(At, &Header, sizeof(Header));
  CopyBytes(At + sizeof(Header), Data, Size);
  HobBytes += Padded;
  return TRUE;
}

// Readers of the list stop at this HOB, so it has to be appended last.
BOOLEAN Core::AddEndHob() {
  const EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  return AppendHob(&End, sizeof(End));
}

}  // namespace fwcore
