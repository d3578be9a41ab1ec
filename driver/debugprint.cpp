/*
 * debugprint.cpp - the trace channel: time-stamped records queued by any part of the driver and
 * written, one write per record, by one system thread to the trace driver's device
 * \Device\ZAZDebugPrint; the channel's own message formatter; and the %I decoding of requests.
 *
 * Everything here is resident: records are queued at any IRQL up to DISPATCH_LEVEL, so no routine
 * of this module is pageable and every buffer comes from non-paged pool.
 */
#include <wdm.h>

#include "dfudrv.h"

/* ------------------------------------------------------------------ records */

/*
 * The channel's state.  One, a zero-initialised global: the channel is off until a start.
 *
 * LoggingStarted and StopRequested are single bytes written without a lock and read at every
 * check.  StopRequested is always set before WriterWakeup, so the writer sees it when its wait
 * ends.  RecordQueue is touched only through the platform's interlocked list routines with
 * QueueLock.
 */
typedef struct _TRACE_CHANNEL {
    BOOLEAN     LoggingStarted;     /* from a successful start until a stop begins or the writer gives up */
    PCHAR       DriverName;         /* non-paged copy of the name given to the start, with its NUL */
    USHORT      DriverNameLength;   /* bytes in DriverName, NUL included */
    PKTHREAD    WriterThread;       /* the writer's thread object, referenced at start; NULL if none */
    KSPIN_LOCK  QueueLock;          /* guards RecordQueue, only inside the interlocked list routines */
    BOOLEAN     StopRequested;      /* the writer, and its attempts to open the device, must finish */
    KEVENT      WriterExited;       /* synchronization; set by the writer as its last act */
    KEVENT      WriterWakeup;       /* synchronization; set only by a stop or a start that failed late */
    LIST_ENTRY  RecordQueue;        /* first-in first-out TRACE_RECORDs, no length limit */
} TRACE_CHANNEL, *PTRACE_CHANNEL;

/*
 * One queued message: a single non-paged allocation, as large as ListEntry and Length plus Length
 * bytes.  From TimeFields on the bytes are contiguous and are exactly what is written to the
 * trace device: the 16 bytes of TIME_FIELDS, the driver name with its NUL, the text with its NUL.
 */
typedef struct _TRACE_RECORD {
    LIST_ENTRY  ListEntry;          /* link in RecordQueue */
    ULONG       Length;             /* bytes written: 16 + DriverNameLength + text length + 1 */
    TIME_FIELDS TimeFields;         /* when the record was made, UTC */
    CHAR        DriverName[1];      /* DriverNameLength bytes, then the text with its NUL */
} TRACE_RECORD, *PTRACE_RECORD;

static_assert(sizeof(TIME_FIELDS) == 16, "the wire record starts with 16 bytes of time fields");
static_assert(__builtin_offsetof(TRACE_RECORD, TimeFields) == 12, "the wire bytes follow ListEntry and Length");
static_assert(__builtin_offsetof(TRACE_RECORD, DriverName) == __builtin_offsetof(TRACE_RECORD, TimeFields) + 16,
              "the driver name follows the time fields directly");

/* Bytes of a record's allocation in front of the wire bytes. */
#define TRACE_RECORD_HEADER_SIZE    ((ULONG)FIELD_OFFSET(TRACE_RECORD, TimeFields))

/* Lengths with their NUL are held in 16 bits: a longer name or text is cut to this many characters. */
#define TRACE_MAX_TEXT_CHARACTERS   (0xFFFF - 1)

/* Relative wait of one second, in 100-ns units: the writer's wake-up period and the open retry step. */
#define TRACE_ONE_SECOND            (-10000000LL)

/* Open retries: a pause of this many one-second waits after each failed attempt, and the total
 * number of waits after which the writer gives up (five minutes). */
#define TRACE_WAITS_PER_RETRY       20
#define TRACE_WAITS_BEFORE_GIVING_UP 300

static TRACE_CHANNEL TraceChannel;

static VOID NTAPI DebugPrintWriterThread(PVOID StartContext);
static NTSTATUS DebugPrintOpenDevice(PHANDLE Handle);
static VOID DebugPrintDiscardQueue(VOID);
static int DebugPrintFormatText(char* Buffer, int Size, const char* Format, va_list Arguments);

static const char DebugPrintDigits[] = "0123456789ABCDEF";

/* ------------------------------------------------------------------ small helpers */

/* Characters before the NUL, cut so that the count with its NUL fits 16 bits. */
static USHORT TraceTextLength(const char* Text)
{
    ULONG length = 0;
    while (length < TRACE_MAX_TEXT_CHARACTERS && Text[length] != '\0')
        length++;
    return (USHORT)length;
}

static VOID TraceFreeRecord(PLIST_ENTRY Entry)
{
    ExFreePool(CONTAINING_RECORD(Entry, TRACE_RECORD, ListEntry));
}

static PLIST_ENTRY TraceTakeRecord(VOID)
{
    return ExfInterlockedRemoveHeadList(&TraceChannel.RecordQueue, &TraceChannel.QueueLock);
}

/*
 * What a start holds beyond the writer's life: the thread object and the name copy.  Waiting on the
 * thread object makes sure that the writer has really ended (it still runs its last step after it
 * has set WriterExited), so that none of this module's code is running when the driver goes away.
 * Once it has ended, no thread can take records any more: a record that slipped in behind the
 * writer's own discard (a trace racing the writer giving up) is freed here.
 */
static VOID TraceReleaseChannel(VOID)
{
    if (TraceChannel.WriterThread != NULL) {
        KeWaitForSingleObject(TraceChannel.WriterThread, Executive, KernelMode, FALSE, NULL);
        ObfDereferenceObject(TraceChannel.WriterThread);
        TraceChannel.WriterThread = NULL;
        DebugPrintDiscardQueue();
    }
    if (TraceChannel.DriverName != NULL) {
        ExFreePool(TraceChannel.DriverName);
        TraceChannel.DriverName = NULL;
    }
}

/* ------------------------------------------------------------------ start and stop */

VOID DebugPrintStart(const char* DriverName)
{
    USHORT nameCharacters = TraceTextLength(DriverName);
    HANDLE threadHandle = NULL;
    NTSTATUS status;

    TraceChannel.DriverNameLength = (USHORT)(nameCharacters + 1);
    TraceChannel.DriverName = (PCHAR)ExAllocatePoolWithTag(NonPagedPool, TraceChannel.DriverNameLength,
                                                           DFU_POOL_TAG);
    if (TraceChannel.DriverName == NULL)
        return;
    RtlCopyMemory(TraceChannel.DriverName, DriverName, nameCharacters);
    TraceChannel.DriverName[nameCharacters] = '\0';

    TraceChannel.StopRequested = FALSE;
    KeInitializeEvent(&TraceChannel.WriterWakeup, SynchronizationEvent, FALSE);
    KeInitializeEvent(&TraceChannel.WriterExited, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&TraceChannel.QueueLock);
    InitializeListHead(&TraceChannel.RecordQueue);

    status = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                                  DebugPrintWriterThread, NULL);
    if (!NT_SUCCESS(status)) {
        /* The channel stays off; the stop will find nothing to do, so the name goes now. */
        TraceReleaseChannel();
        return;
    }

    status = ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, NULL, KernelMode,
                                       (PVOID*)&TraceChannel.WriterThread, NULL);
    if (!NT_SUCCESS(status)) {
        /* The writer is already running: tell it to finish and wait until it has, so that no
         * thread of ours outlives a channel that never started.  Its open attempt or its first
         * wait sees StopRequested at once.  WriterExited alone is not enough: the writer still
         * runs our code after setting it, so the wait is on the thread itself, through the
         * handle that is all we hold of it. */
        TraceChannel.WriterThread = NULL;
        TraceChannel.StopRequested = TRUE;
        KeSetEvent(&TraceChannel.WriterWakeup, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&TraceChannel.WriterExited, Executive, KernelMode, FALSE, NULL);
        ZwWaitForSingleObject(threadHandle, FALSE, NULL);
        ZwClose(threadHandle);
        TraceReleaseChannel();
        return;
    }

    ZwClose(threadHandle);
    TraceChannel.LoggingStarted = TRUE;
    DebugPrintText("DebugPrint logging started");
}

VOID DebugPrintStop(VOID)
{
    if (TraceChannel.LoggingStarted) {
        DebugPrintText("DebugPrint logging ended");
        TraceChannel.LoggingStarted = FALSE;

        TraceChannel.StopRequested = TRUE;
        KeSetEvent(&TraceChannel.WriterWakeup, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&TraceChannel.WriterExited, Executive, KernelMode, FALSE, NULL);
    }
    /* Also after a writer that gave up by itself: its thread object and the name copy are still
     * held, and the driver must leave no pool behind at unload. */
    TraceReleaseChannel();
}

/* ------------------------------------------------------------------ queueing */

/* Queues a record of the first Characters characters of Text (none of them a NUL). */
static VOID TraceQueue(const char* Text, USHORT Characters)
{
    LARGE_INTEGER now;
    TIME_FIELDS timeFields;
    ULONG length;
    PTRACE_RECORD record;
    PCHAR text;

    /* Looked at here, not before formatting only: the writer may have given up meanwhile.  The
     * name is there whenever the channel runs; its test costs nothing and keeps a trace that races
     * a failed start off a NULL name. */
    if (!TraceChannel.LoggingStarted || TraceChannel.DriverName == NULL)
        return;

    KeQuerySystemTime(&now);
    RtlTimeToTimeFields(&now, &timeFields);

    length = sizeof(TIME_FIELDS) + TraceChannel.DriverNameLength + (ULONG)Characters + 1;
    record = (PTRACE_RECORD)ExAllocatePoolWithTag(NonPagedPool, TRACE_RECORD_HEADER_SIZE + length,
                                                  DFU_POOL_TAG);
    if (record == NULL)
        return;     /* the message is lost; a trace call never fails its caller */

    record->TimeFields = timeFields;
    text = (PCHAR)record->DriverName;
    RtlCopyMemory(text, TraceChannel.DriverName, TraceChannel.DriverNameLength);
    text += TraceChannel.DriverNameLength;
    RtlCopyMemory(text, Text, Characters);
    text[Characters] = '\0';
    record->Length = length;

    /* The writer is not woken: it finds the record at its next one-second wake-up. */
    ExfInterlockedInsertTailList(&TraceChannel.RecordQueue, &record->ListEntry, &TraceChannel.QueueLock);
}

VOID DebugPrintText(const char* Text)
{
    TraceQueue(Text, TraceTextLength(Text));
}

VOID DebugPrintFormat(const char* Format, ...)
{
    va_list arguments;

    if (!TraceChannel.LoggingStarted)
        return;

    va_start(arguments, Format);
    DebugPrintFormatN(DEBUGPRINT_FORMAT_BUFFER_SIZE, Format, arguments);
    va_end(arguments);
}

VOID DebugPrintFormatN(int Size, const char* Format, va_list Arguments)
{
    char* buffer;
    int length;

    /* The size is the caller's: with none there is no byte for the NUL, and the allocation would
     * be one of no bytes, which the platform's verifier stops the system for. */
    if (!TraceChannel.LoggingStarted || Size < 1)
        return;

    buffer = (char*)ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)Size, DFU_POOL_TAG);
    if (buffer == NULL) {
        DebugPrintText("DebugPrint: Could not allocate buffer");
        return;
    }
    length = DebugPrintFormatText(buffer, Size, Format, Arguments);
    TraceQueue(buffer, (USHORT)(length < TRACE_MAX_TEXT_CHARACTERS ? length : TRACE_MAX_TEXT_CHARACTERS));
    ExFreePool(buffer);
}

/* ------------------------------------------------------------------ the writer thread */

static NTSTATUS DebugPrintOpenDevice(PHANDLE Handle)
{
    UNICODE_STRING deviceName;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK ioStatus;
    LARGE_INTEGER oneSecond;
    ULONG waits = 0;
    NTSTATUS status;

    RtlInitUnicodeString(&deviceName, L"\\Device\\ZAZDebugPrint");
    InitializeObjectAttributes(&attributes, &deviceName, OBJ_CASE_INSENSITIVE, NULL, NULL);
    oneSecond.QuadPart = TRACE_ONE_SECOND;

    for (;;) {
        *Handle = NULL;
        status = ZwCreateFile(Handle, GENERIC_READ | GENERIC_WRITE, &attributes, &ioStatus, NULL,
                              FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0,
                              NULL, 0);
        if (NT_SUCCESS(status) && *Handle != NULL)
            return status;

        /* The trace driver may be loaded later: pause, but let a stop cut the pause short. */
        for (ULONG i = 0; i < TRACE_WAITS_PER_RETRY; i++) {
            KeWaitForSingleObject(&TraceChannel.WriterWakeup, Executive, KernelMode, FALSE, &oneSecond);
            waits++;
            if (TraceChannel.StopRequested)
                return status;
        }
        if (waits >= TRACE_WAITS_BEFORE_GIVING_UP)
            return status;
    }
}

/* Writes every queued record, in queue order, one write each.  The write's status is not looked
 * at: the record is freed either way, and the trace driver has taken the bytes by the time the
 * write returns. */
static VOID TraceWriteQueue(HANDLE Device)
{
    PLIST_ENTRY entry;

    while ((entry = TraceTakeRecord()) != NULL) {
        PTRACE_RECORD record = CONTAINING_RECORD(entry, TRACE_RECORD, ListEntry);
        IO_STATUS_BLOCK ioStatus;
        LARGE_INTEGER offset;

        offset.QuadPart = 0;
        ZwWriteFile(Device, NULL, NULL, NULL, &ioStatus, &record->TimeFields, record->Length, &offset, NULL);
        ExFreePool(record);
    }
}

static VOID NTAPI DebugPrintWriterThread(PVOID StartContext)
{
    HANDLE device = NULL;
    NTSTATUS status;

    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);

    status = DebugPrintOpenDevice(&device);
    if (NT_SUCCESS(status) && device != NULL) {
        LARGE_INTEGER oneSecond;
        oneSecond.QuadPart = TRACE_ONE_SECOND;
        for (;;) {
            KeWaitForSingleObject(&TraceChannel.WriterWakeup, Executive, KernelMode, FALSE, &oneSecond);
            TraceWriteQueue(device);
            /* Looked at only after a full drain: every record queued before a stop is written. */
            if (TraceChannel.StopRequested) {
                ZwClose(device);
                break;
            }
        }
    }

    TraceChannel.LoggingStarted = FALSE;
    DebugPrintDiscardQueue();
    KeSetEvent(&TraceChannel.WriterExited, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static VOID DebugPrintDiscardQueue(VOID)
{
    PLIST_ENTRY entry;

    while ((entry = TraceTakeRecord()) != NULL)
        TraceFreeRecord(entry);
}

/* ------------------------------------------------------------------ emitters */

BOOLEAN DebugPrintPutChar(char* Buffer, int Size, int* Position, char Value)
{
    if (*Position >= Size)
        return TRUE;
    Buffer[*Position] = Value;
    (*Position)++;
    return FALSE;
}

/*
 * The decimal emitters reserve the number's digit count, then place the digits from the last one
 * backwards, each only if its place is inside the buffer: a number crossing the end keeps its
 * leading digits, and the position may end up past the size (the next write reports full).
 */
BOOLEAN DebugPrintPutUnsigned64(char* Buffer, int Size, int* Position, ULONGLONG Value)
{
    ULONGLONG rest;
    int digits = 0;
    int place;

    if (Value == 0)
        return DebugPrintPutChar(Buffer, Size, Position, DebugPrintDigits[0]);

    for (rest = Value; rest != 0; rest /= 10)
        digits++;
    *Position += digits;
    for (place = *Position - 1; Value != 0; place--, Value /= 10) {
        if (place < Size)
            Buffer[place] = DebugPrintDigits[Value % 10];
    }
    return FALSE;
}

BOOLEAN DebugPrintPutSigned64(char* Buffer, int Size, int* Position, LONGLONG Value)
{
    ULONGLONG magnitude = (ULONGLONG)Value;

    if (Value < 0) {
        if (DebugPrintPutChar(Buffer, Size, Position, '-'))
            return TRUE;
        magnitude = 0ull - magnitude;
    }
    return DebugPrintPutUnsigned64(Buffer, Size, Position, magnitude);
}

/* The 32-bit forms are the 64-bit ones on a widened value: the same digits, the same cuts. */
BOOLEAN DebugPrintPutUnsigned(char* Buffer, int Size, int* Position, ULONG Value)
{
    return DebugPrintPutUnsigned64(Buffer, Size, Position, Value);
}

BOOLEAN DebugPrintPutSigned(char* Buffer, int Size, int* Position, LONG Value)
{
    return DebugPrintPutSigned64(Buffer, Size, Position, Value);
}

/* Exactly Width low-order digits for a width of 1 to 7, else all 8; upper case, leading zeros. */
BOOLEAN DebugPrintPutHex(char* Buffer, int Size, int* Position, ULONG Value, int Width)
{
    int digits = (Width >= 1 && Width <= 7) ? Width : 8;

    for (int digit = digits - 1; digit >= 0; digit--) {
        if (DebugPrintPutChar(Buffer, Size, Position, DebugPrintDigits[(Value >> (4 * digit)) & 0xF]))
            return TRUE;
    }
    return FALSE;
}

/* A NULL pointer prints as nothing rather than faulting: a trace call must never bring the
 * driver down. */
BOOLEAN DebugPrintPutString(char* Buffer, int Size, int* Position, const char* Value, int Width)
{
    if (Value == NULL)
        return FALSE;
    for (int i = 0; Value[i] != '\0' && (Width <= 0 || i < Width); i++) {
        if (DebugPrintPutChar(Buffer, Size, Position, Value[i]))
            return TRUE;
    }
    return FALSE;
}

BOOLEAN DebugPrintPutWideString(char* Buffer, int Size, int* Position, PCWSTR Value, int Width)
{
    if (Value == NULL)
        return FALSE;
    for (int i = 0; Value[i] != 0 && (Width <= 0 || i < Width); i++) {
        if (DebugPrintPutChar(Buffer, Size, Position, (char)(Value[i] & 0xFF)))
            return TRUE;
    }
    return FALSE;
}

/* At most Length / 2 characters (Length counts bytes), ending early at a NUL character. */
BOOLEAN DebugPrintPutUnicodeString(char* Buffer, int Size, int* Position, PCUNICODE_STRING Value)
{
    if (Value == NULL || Value->Buffer == NULL)
        return FALSE;
    for (ULONG i = 0; i < (ULONG)Value->Length / sizeof(WCHAR) && Value->Buffer[i] != 0; i++) {
        if (DebugPrintPutChar(Buffer, Size, Position, (char)(Value->Buffer[i] & 0xFF)))
            return TRUE;
    }
    return FALSE;
}

/* ------------------------------------------------------------------ the formatter */

/* %l and %L: 16 hexadecimal digits by default; a width above 8 shows width - 8 digits of the high
 * half before the 8 digits of the low half, a width of 8 or less only the low half. */
static BOOLEAN DebugPrintPutHex64(char* Buffer, int Size, int* Position, ULONGLONG Value, int Width)
{
    ULONG low = (ULONG)Value;
    ULONG high = (ULONG)(Value >> 32);

    if (Width == 0)
        Width = 16;
    if (Width > 8) {
        if (DebugPrintPutHex(Buffer, Size, Position, high, Width - 8))
            return TRUE;
    }
    return DebugPrintPutHex(Buffer, Size, Position, low, Width);
}

/* One conversion through the emitters, which cut at the buffer's end; the common numbers come here
 * only near it (see DebugPrintFastNumber).  The argument list is advanced by the slots it takes.
 * Returns full. */
static BOOLEAN DebugPrintConvert(char* Buffer, int Size, int* Position, char Conversion, int Width,
                                 va_list* Arguments)
{
    switch (Conversion) {
    case 'c':
    case 'C':
        return DebugPrintPutChar(Buffer, Size, Position, (char)(va_arg(*Arguments, int) & 0xFF));
    case 'd':
    case 'i':
        return DebugPrintPutSigned(Buffer, Size, Position, va_arg(*Arguments, LONG));
    case 'u':
        return DebugPrintPutUnsigned(Buffer, Size, Position, va_arg(*Arguments, ULONG));
    case 'x':
        return DebugPrintPutHex(Buffer, Size, Position, va_arg(*Arguments, ULONG), Width);
    case 'l':
    case 'L':
        return DebugPrintPutHex64(Buffer, Size, Position, va_arg(*Arguments, ULONGLONG), Width);
    case 'D':
        return DebugPrintPutSigned64(Buffer, Size, Position, va_arg(*Arguments, LONGLONG));
    case 's':
        return DebugPrintPutString(Buffer, Size, Position, va_arg(*Arguments, const char*), Width);
    case 'S':
        return DebugPrintPutWideString(Buffer, Size, Position, va_arg(*Arguments, PCWSTR), Width);
    case 'T':
        return DebugPrintPutUnicodeString(Buffer, Size, Position, va_arg(*Arguments, PCUNICODE_STRING));
    case 'I':
        return DebugPrintPutRequest(Buffer, Size, Position, va_arg(*Arguments, PIRP));
    default:
        /* Not a conversion ("%" included): the character itself, the width dropped. */
        return DebugPrintPutChar(Buffer, Size, Position, Conversion);
    }
}

/* Largest decimal width kept; more digits leave it there (a width that large means "all" anyway). */
#define DEBUGPRINT_MAX_WIDTH    0x7FFFFFF

/* The two hexadecimal digits of every byte value, the byte's at twice its value. */
#define DEBUGPRINT_HEX_ROW(High) High "0" High "1" High "2" High "3" High "4" High "5" High "6" High "7" \
                                 High "8" High "9" High "A" High "B" High "C" High "D" High "E" High "F"
static const char DebugPrintHexPairs[] =
    DEBUGPRINT_HEX_ROW("0") DEBUGPRINT_HEX_ROW("1") DEBUGPRINT_HEX_ROW("2") DEBUGPRINT_HEX_ROW("3")
    DEBUGPRINT_HEX_ROW("4") DEBUGPRINT_HEX_ROW("5") DEBUGPRINT_HEX_ROW("6") DEBUGPRINT_HEX_ROW("7")
    DEBUGPRINT_HEX_ROW("8") DEBUGPRINT_HEX_ROW("9") DEBUGPRINT_HEX_ROW("A") DEBUGPRINT_HEX_ROW("B")
    DEBUGPRINT_HEX_ROW("C") DEBUGPRINT_HEX_ROW("D") DEBUGPRINT_HEX_ROW("E") DEBUGPRINT_HEX_ROW("F");
#undef DEBUGPRINT_HEX_ROW
static_assert(sizeof DebugPrintHexPairs == 2 * 256 + 1, "two digits for each byte value");

/* Writes exactly Digits (1 to 8) hexadecimal digits of Value at Out.  All eight, the common case,
 * as four pairs, unrolled; fewer one at a time. */
static VOID DebugPrintWriteHex(char* Out, ULONG Value, int Digits)
{
    if (Digits == 8) {
#pragma GCC unroll 4
        for (int pair = 3; pair >= 0; pair--, Value >>= 8)
            RtlCopyMemory(Out + 2 * pair, DebugPrintHexPairs + 2 * (Value & 0xFF), 2);
        return;
    }
    for (int place = Digits - 1; place >= 0; place--, Value >>= 4)
        Out[place] = DebugPrintDigits[Value & 0xF];
}

/* Writes the decimal digits of Value at Out and returns their count: at most ten. */
static int DebugPrintWriteDecimal(char* Out, ULONG Value)
{
    char digits[10];
    int count = 0;

    do {
        digits[sizeof digits - 1 - count++] = DebugPrintDigits[Value % 10];
        Value /= 10;
    } while (Value != 0);
    RtlCopyMemory(Out, digits + sizeof digits - count, (SIZE_T)count);
    return count;
}

/* Copies the run of plain characters at *Format while there is room.  Returns the character that
 * ended it: '%', the NUL, or, when the buffer is full, the first one without room. */
static char DebugPrintCopyRun(char* Buffer, int Size, int* Position, const char** Format)
{
    const char* in = *Format;
    char c = *in++;

    if (*Position < Size) {
        char* out = Buffer + *Position;
        char* end = Buffer + Size;
        while (c != '%' && c != '\0' && out < end) {
            *out++ = c;
            c = *in++;
        }
        *Position = (int)(out - Buffer);
    }
    *Format = in;
    return c;
}

/* The width of a conversion, from "*" (an argument; a negative one is 0) or decimal digits (a
 * leading "0" is no width: it stays the conversion character).  *Conversion is the character
 * after "%" on entry and the conversion character on return. */
static int DebugPrintReadWidth(char* Conversion, const char** Format, va_list* Arguments)
{
    char c = *Conversion;
    int width = 0;

    if (c == '*') {
        width = va_arg(*Arguments, int);
        if (width < 0)
            width = 0;
        c = *(*Format)++;
    } else if (c >= '1' && c <= '9') {
        width = c - '0';
        c = *(*Format)++;
        while (c >= '0' && c <= '9') {
            if (width <= DEBUGPRINT_MAX_WIDTH)
                width = width * 10 + (c - '0');
            c = *(*Format)++;
        }
    }
    *Conversion = c;
    return width;
}

/* The fast path of the common numbers (%x, %u, %d, %i): written straight at Position when all
 * their characters fit before the buffer's end.  Returns the characters written, or -1 with the
 * argument not taken for any other conversion and for a number near the end, which the emitters
 * cut. */
static int DebugPrintFastNumber(char* Buffer, int Size, int Position, char Conversion, int Width,
                                va_list* Arguments)
{
    int room = Size - Position;
    char* out = Buffer + (room > 0 ? Position : 0);
    int digits;
    LONG value;

    switch (Conversion) {
    case 'x':
        digits = (Width >= 1 && Width <= 7) ? Width : 8;
        if (room < digits)
            return -1;
        DebugPrintWriteHex(out, va_arg(*Arguments, ULONG), digits);
        return digits;
    case 'u':
        if (room < 10)
            return -1;
        return DebugPrintWriteDecimal(out, va_arg(*Arguments, ULONG));
    case 'd':
    case 'i':
        if (room < 11)
            return -1;
        value = va_arg(*Arguments, LONG);
        if (value >= 0)
            return DebugPrintWriteDecimal(out, (ULONG)value);
        out[0] = '-';
        return 1 + DebugPrintWriteDecimal(out + 1, 0u - (ULONG)value);
    default:
        return -1;
    }
}

/* Ends the text at Position (the NUL is dropped when there is no room; the last byte is always
 * one) and returns its length, its characters before the first NUL. */
static int DebugPrintEndText(char* Buffer, int Size, int Position, BOOLEAN Full, BOOLEAN MayHoldNul)
{
    int length;

    if (!Full && Position < Size)
        Buffer[Position] = '\0';
    Buffer[Size - 1] = '\0';

    /* Every character before the position is written; a cut ends the text at the last byte. */
    length = Position < Size - 1 ? Position : Size - 1;
    if (MayHoldNul) {
        for (int i = 0; i < length; i++) {
            if (Buffer[i] == '\0')
                return i;
        }
    }
    return length;
}

/*
 * The formatter proper; returns the text's length.  Plain characters, and the common numbers when
 * the buffer has room for all their characters, are written directly; everything else, and any
 * number near the buffer's end, goes through the emitters, so that every cut stays theirs.
 */
static int DebugPrintFormatText(char* Buffer, int Size, const char* Format, va_list Arguments)
{
    va_list arguments;
    int position = 0;
    int written;
    int width;
    BOOLEAN full = FALSE;
    BOOLEAN mayHoldNul = FALSE;     /* a conversion may have written a NUL character */
    char c;

    va_copy(arguments, Arguments);
    while (!full) {
        c = DebugPrintCopyRun(Buffer, Size, &position, &Format);
        if (c != '%') {
            full = (BOOLEAN)(c != '\0');       /* no room for c */
            break;
        }
        c = *Format++;
        if (c == '\0')
            break;      /* a lone "%" at the end writes nothing */
        width = DebugPrintReadWidth(&c, &Format, &arguments);
        if (c == '\0')
            break;
        if (c == 'c' || c == 'C' || c == 'S' || c == 'T')
            mayHoldNul = TRUE;
        written = DebugPrintFastNumber(Buffer, Size, position, c, width, &arguments);
        if (written >= 0)
            position += written;
        else
            full = DebugPrintConvert(Buffer, Size, &position, c, width, &arguments);
    }
    va_end(arguments);
    return DebugPrintEndText(Buffer, Size, position, full, mayHoldNul);
}

char* DebugPrintFormatBuffer(char* Buffer, int Size, const char* Format, va_list Arguments)
{
    DebugPrintFormatText(Buffer, Size, Format, Arguments);
    return Buffer;
}

/* ------------------------------------------------------------------ request decoding (%I) */

/* The platform's names of the codes and states; indexed by the code, looked up only below the
 * count beside each table. */
static const char* const MajorFunctionNames[] = {
    "IRP_MJ_CREATE",                    /* 0x00 */
    "IRP_MJ_CREATE_NAMED_PIPE",
    "IRP_MJ_CLOSE",
    "IRP_MJ_READ",
    "IRP_MJ_WRITE",
    "IRP_MJ_QUERY_INFORMATION",
    "IRP_MJ_SET_INFORMATION",
    "IRP_MJ_QUERY_EA",
    "IRP_MJ_SET_EA",
    "IRP_MJ_FLUSH_BUFFERS",
    "IRP_MJ_QUERY_VOLUME_INFORMATION",  /* 0x0A */
    "IRP_MJ_SET_VOLUME_INFORMATION",
    "IRP_MJ_DIRECTORY_CONTROL",
    "IRP_MJ_FILE_SYSTEM_CONTROL",
    "IRP_MJ_DEVICE_CONTROL",
    "IRP_MJ_INTERNAL_DEVICE_CONTROL",
    "IRP_MJ_SHUTDOWN",                  /* 0x10 */
    "IRP_MJ_LOCK_CONTROL",
    "IRP_MJ_CLEANUP",
    "IRP_MJ_CREATE_MAILSLOT",
    "IRP_MJ_QUERY_SECURITY",
    "IRP_MJ_SET_SECURITY",
    "IRP_MJ_POWER",
    "IRP_MJ_SYSTEM_CONTROL",
    "IRP_MJ_DEVICE_CHANGE",
    "IRP_MJ_QUERY_QUOTA",
    "IRP_MJ_SET_QUOTA",                 /* 0x1A */
    "IRP_MJ_PNP",
};
static const ULONG MajorFunctionNameCount = sizeof MajorFunctionNames / sizeof MajorFunctionNames[0];

/* Code 0x0E has no name on the platform. */
static const char* const PnpMinorFunctionNames[] = {
    "IRP_MN_START_DEVICE",              /* 0x00 */
    "IRP_MN_QUERY_REMOVE_DEVICE",
    "IRP_MN_REMOVE_DEVICE",
    "IRP_MN_CANCEL_REMOVE_DEVICE",
    "IRP_MN_STOP_DEVICE",
    "IRP_MN_QUERY_STOP_DEVICE",
    "IRP_MN_CANCEL_STOP_DEVICE",
    "IRP_MN_QUERY_DEVICE_RELATIONS",
    "IRP_MN_QUERY_INTERFACE",
    "IRP_MN_QUERY_CAPABILITIES",
    "IRP_MN_QUERY_RESOURCES",           /* 0x0A */
    "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
    "IRP_MN_QUERY_DEVICE_TEXT",
    "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
    "Nowt",
    "IRP_MN_READ_CONFIG",
    "IRP_MN_WRITE_CONFIG",              /* 0x10 */
    "IRP_MN_EJECT",
    "IRP_MN_SET_LOCK",
    "IRP_MN_QUERY_ID",
    "IRP_MN_QUERY_PNP_DEVICE_STATE",
    "IRP_MN_QUERY_BUS_INFORMATION",
    "IRP_MN_DEVICE_USAGE_NOTIFICATION",
    "IRP_MN_SURPRISE_REMOVAL",
    "IRP_MN_QUERY_LEGACY_BUS_INFORMATION", /* 0x18 */
};
static const ULONG PnpMinorFunctionNameCount = sizeof PnpMinorFunctionNames / sizeof PnpMinorFunctionNames[0];

static const char* const PowerMinorFunctionNames[] = {
    "IRP_MN_WAIT_WAKE",
    "IRP_MN_POWER_SEQUENCE",
    "IRP_MN_SET_POWER",
    "IRP_MN_QUERY_POWER",
};
static const ULONG PowerMinorFunctionNameCount = sizeof PowerMinorFunctionNames / sizeof PowerMinorFunctionNames[0];

static const char* const WmiMinorFunctionNames[] = {
    "IRP_MN_QUERY_ALL_DATA",
    "IRP_MN_QUERY_SINGLE_INSTANCE",
    "IRP_MN_CHANGE_SINGLE_INSTANCE",
    "IRP_MN_CHANGE_SINGLE_ITEM",
    "IRP_MN_ENABLE_EVENTS",
    "IRP_MN_DISABLE_EVENTS",
    "IRP_MN_ENABLE_COLLECTION",
    "IRP_MN_DISABLE_COLLECTION",
    "IRP_MN_REGINFO",
    "IRP_MN_EXECUTE_METHOD",
};
static const ULONG WmiMinorFunctionNameCount = sizeof WmiMinorFunctionNames / sizeof WmiMinorFunctionNames[0];

/* The platform's maximum values (PowerSystemMaximum, PowerDeviceMaximum) have no entry. */
static const char* const SystemPowerStateNames[] = {
    "PowerSystemUnspecified",
    "PowerSystemWorking",
    "PowerSystemSleeping1",
    "PowerSystemSleeping2",
    "PowerSystemSleeping3",
    "PowerSystemHibernate",
    "PowerSystemShutdown",
};
static const ULONG SystemPowerStateNameCount = sizeof SystemPowerStateNames / sizeof SystemPowerStateNames[0];

static const char* const DevicePowerStateNames[] = {
    "PowerDeviceUnspecified",
    "PowerDeviceD0",
    "PowerDeviceD1",
    "PowerDeviceD2",
    "PowerDeviceD3",
};
static const ULONG DevicePowerStateNameCount = sizeof DevicePowerStateNames / sizeof DevicePowerStateNames[0];

/* Codes 0x00 to 0x1B, 0x00 to 0x18, 0x00 to 0x03 and 0x00 to 0x09; states up to the platform's
 * maximum, which has no entry. */
static_assert(sizeof MajorFunctionNames / sizeof MajorFunctionNames[0] == 28, "28 major functions");
static_assert(sizeof PnpMinorFunctionNames / sizeof PnpMinorFunctionNames[0] == 25, "25 Plug and Play minor functions");
static_assert(sizeof PowerMinorFunctionNames / sizeof PowerMinorFunctionNames[0] == 4, "4 power minor functions");
static_assert(sizeof WmiMinorFunctionNames / sizeof WmiMinorFunctionNames[0] == 10, "10 WMI minor functions");
static_assert(sizeof SystemPowerStateNames / sizeof SystemPowerStateNames[0] == 7, "7 system power states");
static_assert(sizeof DevicePowerStateNames / sizeof DevicePowerStateNames[0] == 5, "5 device power states");

/* An enumerated parameter of the stack location, read as the 32-bit value it holds: the sender
 * may have put any value there, also one outside the enumeration. */
static LONG DebugPrintReadEnum(const void* Field)
{
    LONG value;
    static_assert(sizeof(POWER_STATE_TYPE) == sizeof(LONG) && sizeof(POWER_STATE) == sizeof(LONG) &&
                  sizeof(DEVICE_RELATION_TYPE) == sizeof(LONG), "enumerations are 32-bit");
    RtlCopyMemory(&value, Field, sizeof value);
    return value;
}

static const char* DebugPrintLookUp(const char* const* Table, ULONG Count, LONG Value)
{
    return (Value >= 0 && (ULONG)Value < Count) ? Table[Value] : NULL;
}

static const char* DebugPrintRelationName(LONG RelationType)
{
    switch (RelationType) {
    case BusRelations:          return "BusRelations";
    case EjectionRelations:     return "EjectionRelations";
    case PowerRelations:        return "PowerRelations";
    case RemovalRelations:      return "RemovalRelations";
    case TargetDeviceRelation:  return "TargetDeviceRelation";
    default:                    return NULL;
    }
}

/* A separator and a name, when there is a name. */
static BOOLEAN DebugPrintPutPiece(char* Buffer, int Size, int* Position, char Separator, const char* Name)
{
    if (Name == NULL)
        return FALSE;
    if (DebugPrintPutChar(Buffer, Size, Position, Separator))
        return TRUE;
    return DebugPrintPutString(Buffer, Size, Position, Name, 0);
}

/* The pieces after the major name that %I writes for a request. */
typedef struct _DEBUGPRINT_REQUEST_NAMES {
    const char* Minor;
    const char* Detail;
    const char* State;
} DEBUGPRINT_REQUEST_NAMES;

/* A power request: its minor name; for a set or query, what it does and the state it names. */
static VOID DebugPrintPowerNames(PIO_STACK_LOCATION Stack, DEBUGPRINT_REQUEST_NAMES* Names)
{
    ULONG minor = Stack->MinorFunction;
    LONG state;

    Names->Minor = DebugPrintLookUp(PowerMinorFunctionNames, PowerMinorFunctionNameCount, (LONG)minor);
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER)
        return;
    state = DebugPrintReadEnum(&Stack->Parameters.Power.State);
    Names->Detail = (minor == IRP_MN_SET_POWER) ? "Set Power" : "Query Power";
    if (DebugPrintReadEnum(&Stack->Parameters.Power.Type) == SystemPowerState)
        Names->State = DebugPrintLookUp(SystemPowerStateNames, SystemPowerStateNameCount, state);
    else
        Names->State = DebugPrintLookUp(DevicePowerStateNames, DevicePowerStateNameCount, state);
}

/* A Plug and Play request: its minor name, or ":" and eight hexadecimal digits for an unnamed one
 * (written here); for a relations query, the relation's name.  Returns full. */
static BOOLEAN DebugPrintPnpNames(char* Buffer, int Size, int* Position, PIO_STACK_LOCATION Stack,
                                  DEBUGPRINT_REQUEST_NAMES* Names)
{
    ULONG minor = Stack->MinorFunction;

    if (minor < PnpMinorFunctionNameCount) {
        Names->Minor = PnpMinorFunctionNames[minor];
    } else {
        if (DebugPrintPutChar(Buffer, Size, Position, ':'))
            return TRUE;
        if (DebugPrintPutHex(Buffer, Size, Position, minor, 8))
            return TRUE;
    }
    if (minor == IRP_MN_QUERY_DEVICE_RELATIONS)
        Names->Detail = DebugPrintRelationName(DebugPrintReadEnum(&Stack->Parameters.QueryDeviceRelations.Type));
    return FALSE;
}

/*
 * MAJOR[:MINOR][ DETAIL][ STATE]: minor names only for power, WMI and Plug and Play requests; an
 * unnamed Plug and Play minor code as ":" and eight hexadecimal digits.  A NULL request writes
 * nothing: the trace call must not bring the driver down over a pointer it was handed.
 */
BOOLEAN DebugPrintPutRequest(char* Buffer, int Size, int* Position, PIRP Irp)
{
    DEBUGPRINT_REQUEST_NAMES names = { NULL, NULL, NULL };
    PIO_STACK_LOCATION stack;
    ULONG major;

    if (Irp == NULL)
        return FALSE;
    stack = IoGetCurrentIrpStackLocation(Irp);
    major = stack->MajorFunction;
    if (major >= MajorFunctionNameCount)
        return FALSE;
    if (DebugPrintPutString(Buffer, Size, Position, MajorFunctionNames[major], 0))
        return TRUE;

    switch (major) {
    case IRP_MJ_POWER:
        DebugPrintPowerNames(stack, &names);
        break;
    case IRP_MJ_SYSTEM_CONTROL:
        names.Minor = DebugPrintLookUp(WmiMinorFunctionNames, WmiMinorFunctionNameCount, (LONG)stack->MinorFunction);
        break;
    case IRP_MJ_PNP:
        if (DebugPrintPnpNames(Buffer, Size, Position, stack, &names))
            return TRUE;
        break;
    default:
        return FALSE;
    }

    if (DebugPrintPutPiece(Buffer, Size, Position, ':', names.Minor))
        return TRUE;
    if (DebugPrintPutPiece(Buffer, Size, Position, ' ', names.Detail))
        return TRUE;
    return DebugPrintPutPiece(Buffer, Size, Position, ' ', names.State);
}
