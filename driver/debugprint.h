/*
 * debugprint.h - the driver's trace channel.
 *
 * Time-stamped records queued by any part of the driver (at any IRQL up to DISPATCH_LEVEL) and
 * written by one system thread, one write per record, to the trace driver's device
 * \Device\ZAZDebugPrint.  A trace call never waits for I/O and never fails its caller; while the
 * channel is not running it does nothing.  The channel and its formatter are resident code.
 */
#ifndef DEBUGPRINT_H
#define DEBUGPRINT_H

#include <wdm.h>
#include <stdarg.h>

/* Size of the buffer DebugPrintFormat formats into: a message keeps at most 99 characters. */
#define DEBUGPRINT_FORMAT_BUFFER_SIZE   100

VOID DebugPrintStart(const char* DriverName);   /* PASSIVE_LEVEL, first thing in DriverEntry */
VOID DebugPrintStop(VOID);                      /* PASSIVE_LEVEL, last thing in the unload routine */
VOID DebugPrintText(const char* Text);
VOID DebugPrintFormat(const char* Format, ...);
VOID DebugPrintFormatN(int Size, const char* Format, va_list Arguments);

/* The channel's own formatter: conversions %c %C %d %i %u %x %l %L %D %s %S %T %I, widths as
 * "*" or decimal digits.  Always NUL-terminates; the text is cut to Size - 1 characters. */
char* DebugPrintFormatBuffer(char* Buffer, int Size, const char* Format, va_list Arguments);

/* Emitters: each writes at *Position, advances it, and returns TRUE when a character found no
 * room (position not below Size). */
BOOLEAN DebugPrintPutChar(char* Buffer, int Size, int* Position, char Value);
BOOLEAN DebugPrintPutUnsigned(char* Buffer, int Size, int* Position, ULONG Value);
BOOLEAN DebugPrintPutSigned(char* Buffer, int Size, int* Position, LONG Value);
BOOLEAN DebugPrintPutUnsigned64(char* Buffer, int Size, int* Position, ULONGLONG Value);
BOOLEAN DebugPrintPutSigned64(char* Buffer, int Size, int* Position, LONGLONG Value);
BOOLEAN DebugPrintPutHex(char* Buffer, int Size, int* Position, ULONG Value, int Width);
BOOLEAN DebugPrintPutString(char* Buffer, int Size, int* Position, const char* Value, int Width);
BOOLEAN DebugPrintPutWideString(char* Buffer, int Size, int* Position, PCWSTR Value, int Width);
BOOLEAN DebugPrintPutUnicodeString(char* Buffer, int Size, int* Position, PCUNICODE_STRING Value);
BOOLEAN DebugPrintPutRequest(char* Buffer, int Size, int* Position, PIRP Irp);

#endif /* DEBUGPRINT_H */
