/** @file
  Memory helpers of the kit's base library.
**/
#ifndef BRISEL_BASE_MEMORY_LIB_H_
#define BRISEL_BASE_MEMORY_LIB_H_

#include <Base.h>

//
// TRUE when all 16 bytes of the two GUIDs are equal.
//
BOOLEAN EFIAPI CompareGuid (IN CONST GUID *Guid1, IN CONST GUID *Guid2);

#endif
