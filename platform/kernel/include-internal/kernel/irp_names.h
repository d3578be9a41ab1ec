// irp_names.h - the names of request major and minor functions, as the platform's headers spell
// them, for the findings and reports of every part of the stand-in.
#pragma once

#include <wdm.h>

namespace standin {

// "IRP_MJ_(invalid)" for a major function past IRP_MJ_MAXIMUM_FUNCTION.
const char* IrpMajorName(UCHAR major);

// The minor function of a Plug and Play, power or WMI request; "IRP_MN_?" for a minor function
// the major one does not define, and for the majors that have no minor functions of their own.
const char* IrpMinorName(UCHAR major, UCHAR minor);

}  // namespace standin
