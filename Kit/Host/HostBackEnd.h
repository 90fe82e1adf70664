/** @file
  The connector through which the host build's back ends reach the machine
  that runs them.
**/
#ifndef BRISEL_HOST_BACK_END_H_
#define BRISEL_HOST_BACK_END_H_

#include <Host/HostConnector.h>

//
// The connector the machine attached, or NULL before it has. Without one the
// host build behaves as a bus that nobody decodes: reads return all ones and
// writes are dropped.
//
extern CONST BRISEL_HOST_CONNECTOR *gHostConnector;

#endif
