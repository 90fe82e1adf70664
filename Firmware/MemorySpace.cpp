// The memory space map of the global coherency domain and the DXE services
// that read and change it: AddMemorySpace, GetMemorySpaceDescriptor,
// SetMemorySpaceAttributes and SetMemorySpaceCapabilities. The map holds
// the ranges that were added, in address order, without overlaps; every
// address outside them is non-existent memory space. A range whose
// attributes hold EFI_MEMORY_RUNTIME is runtime memory: the operating
// system maps it, and ConvertPointer converts addresses in it.
//
// The rules every call follows, each answered with the status the PI DXE
// services define for it: a length of 0, a type that is not one of the kinds
// of memory space, or a base or length that is not page aligned is
// EFI_INVALID_PARAMETER; a range beyond the processor's addressable space is
// EFI_UNSUPPORTED; AddMemorySpace of a range that overlaps an added one is
// EFI_ACCESS_DENIED; SetMemorySpaceAttributes and
// SetMemorySpaceCapabilities of a range not wholly added are
// EFI_UNSUPPORTED, as are attributes outside the range's capabilities and
// capabilities that drop an attribute in force. Splitting a range that the
// map cannot hold as another entry is EFI_OUT_OF_RESOURCES.
#include "Firmware/Core.h"

namespace fwcore {

namespace {

constexpr UINT64 kPageMask = EFI_PAGE_SIZE - 1;

BOOLEAN Aligned(UINT64 Base, UINT64 Length) { return (Base & kPageMask) == 0 && (Length & kPageMask) == 0; }

}  // namespace

BOOLEAN Core::InsertMemorySpace(EFI_GCD_MEMORY_TYPE Type, UINT64 Base, UINT64 Length, UINT64 Capabilities,
                                UINT64 Attributes) {
  UINTN Count = 0;
  while (Count < kMaxMemorySpaces && MemorySpace[Count].InUse) {
    ++Count;
  }
  if (Count == kMaxMemorySpaces) {
    return FALSE;
  }
  UINTN At = Count;
  while (At > 0 && MemorySpace[At - 1].Base > Base) {
    MemorySpace[At] = MemorySpace[At - 1];
    --At;
  }
  MemorySpace[At] = {TRUE, Base, Length, Capabilities, Attributes, Type};
  return TRUE;
}

const MemorySpaceRecord* Core::FindMemorySpace(UINT64 Address) const {
  for (const MemorySpaceRecord& R : MemorySpace) {
    if (R.InUse && Address >= R.Base && Address - R.Base < R.Length) {
      return &R;
    }
  }
  return nullptr;
}

BOOLEAN Core::RuntimeMemorySpace(UINT64 Address) const {
  const MemorySpaceRecord* R = FindMemorySpace(Address);
  return R != nullptr && (R->Attributes & EFI_MEMORY_RUNTIME) != 0;
}

// The entry that holds [Base, Base + Length) after splitting it at both
// ends, or NULL when no one entry holds it all (Status EFI_UNSUPPORTED) or
// the map has no room for the pieces (EFI_OUT_OF_RESOURCES).
MemorySpaceRecord* Core::IsolateMemorySpace(UINT64 Base, UINT64 Length, EFI_STATUS& Status) {
  const MemorySpaceRecord* Found = FindMemorySpace(Base);
  if (Found == nullptr || Length > Found->Length - (Base - Found->Base)) {
    Status = EFI_UNSUPPORTED;
    return nullptr;
  }
  const MemorySpaceRecord Whole = *Found;
  const UINTN Pieces = (Base > Whole.Base ? 1 : 0) + (Base + Length < Whole.Base + Whole.Length ? 1 : 0);
  UINTN Free = 0;
  for (const MemorySpaceRecord& R : MemorySpace) {
    Free += R.InUse ? 0 : 1;
  }
  if (Free < Pieces) {
    Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  MemorySpaceRecord* Middle = const_cast<MemorySpaceRecord*>(Found);
  Middle->Base = Base;
  Middle->Length = Length;
  if (Base > Whole.Base) {
    InsertMemorySpace(Whole.Type, Whole.Base, Base - Whole.Base, Whole.Capabilities, Whole.Attributes);
  }
  if (Base + Length < Whole.Base + Whole.Length) {
    InsertMemorySpace(Whole.Type, Base + Length, Whole.Base + Whole.Length - (Base + Length), Whole.Capabilities,
                      Whole.Attributes);
  }
  Status = EFI_SUCCESS;
  return const_cast<MemorySpaceRecord*>(FindMemorySpace(Base));
}

EFI_STATUS Core::AddMemorySpace(EFI_GCD_MEMORY_TYPE Type, EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                UINT64 Capabilities) {
  ServiceCall Call{};
  const UINTN Token = Begin(Call, "AddMemorySpace");
  Call.AddDetail("type", Type);
  Call.AddDetail("base", Base);
  Call.AddDetail("length", Length);
  Call.AddDetail("capabilities", Capabilities);
  if (!Allowed(Token, Call, "DXE service", kTplLimitMemorySpace)) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Injected(Call, Status)) {
  } else if (Length == 0 || Type == EfiGcdMemoryTypeNonExistent || Type >= EfiGcdMemoryTypeMaximum ||
             !Aligned(Base, Length)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Base >= kMaxPhysicalAddress || Length > kMaxPhysicalAddress - Base) {
    Status = EFI_UNSUPPORTED;
  } else {
    Status = EFI_SUCCESS;
    for (const MemorySpaceRecord& R : MemorySpace) {
      if (R.InUse && Base < R.Base + R.Length && R.Base < Base + Length) {
        Status = EFI_ACCESS_DENIED;
      }
    }
    if (Status == EFI_SUCCESS && !InsertMemorySpace(Type, Base, Length, Capabilities, 0)) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  Finish(Token, Call, Status);
  return Status;
}

EFI_STATUS Core::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor) {
  ServiceCall Call{};
  const UINTN Token = Begin(Call, "GetMemorySpaceDescriptor");
  Call.AddDetail("base", Base);
  if (!Allowed(Token, Call, "DXE service", kTplLimitMemorySpace)) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Injected(Call, Status)) {
  } else if (Descriptor == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Base >= kMaxPhysicalAddress) {
    Status = EFI_NOT_FOUND;
  } else {
    ZeroBytes(Descriptor, sizeof(*Descriptor));
    if (const MemorySpaceRecord* R = FindMemorySpace(Base)) {
      Descriptor->BaseAddress = R->Base;
      Descriptor->Length = R->Length;
      Descriptor->Capabilities = R->Capabilities;
      Descriptor->Attributes = R->Attributes;
      Descriptor->GcdMemoryType = R->Type;
    } else {
      // The non-existent space between the added ranges around Base.
      UINT64 Start = 0;
      UINT64 End = kMaxPhysicalAddress;
      for (const MemorySpaceRecord& A : MemorySpace) {
        if (A.InUse && A.Base + A.Length <= Base && A.Base + A.Length > Start) {
          Start = A.Base + A.Length;
        }
        if (A.InUse && A.Base > Base && A.Base < End) {
          End = A.Base;
        }
      }
      Descriptor->BaseAddress = Start;
      Descriptor->Length = End - Start;
      Descriptor->GcdMemoryType = EfiGcdMemoryTypeNonExistent;
    }
    Call.SetValue(Descriptor->GcdMemoryType);
  }
  Finish(Token, Call, Status);
  return Status;
}

// Both setters change one field of a range and keep the range's
// attributes within its capabilities.
EFI_STATUS Core::SetMemorySpaceField(const char* Name, const char* Key, EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                     UINT64 Value, UINT64 MemorySpaceRecord::*Field) {
  ServiceCall Call{};
  const UINTN Token = Begin(Call, Name);
  Call.AddDetail("base", Base);
  Call.AddDetail("length", Length);
  Call.AddDetail(Key, Value);
  if (!Allowed(Token, Call, "DXE service", kTplLimitMemorySpace)) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Injected(Call, Status)) {
  } else if (Length == 0 || !Aligned(Base, Length)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    const MemorySpaceRecord* R = FindMemorySpace(Base);
    MemorySpaceRecord Changed{};
    if (R != nullptr) {
      Changed = *R;
      Changed.*Field = Value;
    }
    if (R == nullptr || (Changed.Attributes & ~Changed.Capabilities) != 0) {
      Status = EFI_UNSUPPORTED;
    } else if (MemorySpaceRecord* Part = IsolateMemorySpace(Base, Length, Status)) {
      Part->*Field = Value;
    }
  }
  Finish(Token, Call, Status);
  return Status;
}

EFI_STATUS Core::SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Attributes) {
  return SetMemorySpaceField("SetMemorySpaceAttributes", "attributes", Base, Length, Attributes,
                             &MemorySpaceRecord::Attributes);
}

EFI_STATUS Core::SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Capabilities) {
  return SetMemorySpaceField("SetMemorySpaceCapabilities", "capabilities", Base, Length, Capabilities,
                             &MemorySpaceRecord::Capabilities);
}

}  // namespace fwcore
