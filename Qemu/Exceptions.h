// The interrupt descriptor table for the 32 processor exceptions. A
// breakpoint (the driver's after an assertion report) is reported and the
// code carries on after it, as when a debugger resumes; every other
// exception is reported as a fault and ends the run.
#pragma once

namespace fw {

void InstallExceptionHandlers();

}  // namespace fw
