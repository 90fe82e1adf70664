/** @file
  The DXE services table, found in the system table's configuration table
  by the library's constructor.
**/
#ifndef BRISEL_DXE_SERVICES_TABLE_LIB_H_
#define BRISEL_DXE_SERVICES_TABLE_LIB_H_

#include <Pi/PiDxeCis.h>

//
// NULL when the configuration table lists no DXE services table, or before
// the constructor has run.
//
extern EFI_DXE_SERVICES *gDS;

#endif
