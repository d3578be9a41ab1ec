/* ntddk.h - the stand-in's kernel interface for drivers: everything of wdm.h. */
#ifndef _NTDDK_H_STANDIN
#define _NTDDK_H_STANDIN
#include <wdm.h>
#endif
