/** @file
  Attaches the host build to the machine that loaded it.
**/
#include "HostBackEnd.h"

CONST BRISEL_HOST_CONNECTOR *gHostConnector = nullptr;

extern "C" BRISEL_HOST_EXPORT
  VOID
    EFIAPI
    BriselHostAttach (
      IN CONST BRISEL_HOST_CONNECTOR *Connector
    )
{
  gHostConnector = Connector;
}
