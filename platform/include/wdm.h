/*
 * wdm.h - the stand-in platform's kernel-mode interface for WDM drivers (32-bit x86).
 *
 * Written from the platform's public documentation: the names, values, calling conventions and
 * the semantics that drivers rely on.  Every record a driver reads or writes has the platform's
 * 32-bit layout, field by field, so that a driver binary built against the platform's own headers
 * runs on the stand-in too (windows/layout-check.sh compares the two); fields the stand-in never
 * uses are only filler of the right size.
 */
#ifndef _WDM_H_STANDIN
#define _WDM_H_STANDIN

#include <stdarg.h>

#include <ntdef.h>
#include <ntstatus.h>

/* ------------------------------------------------------------------ IRQL, processor modes */

#define PASSIVE_LEVEL   0
#define LOW_LEVEL       0
#define APC_LEVEL       1
/* Spin locks are held at this level. A thread here cannot be switched out, so on the platform it
   must not block in a wait with a non-zero time-out or touch paged memory. */
#define DISPATCH_LEVEL  2
#define PROFILE_LEVEL   27
#define HIGH_LEVEL      31

/* The modes are macros because KPROCESSOR_MODE is a CCHAR and not the enum type. The enumerators
   below need the Enum suffix: a member spelled KernelMode would be replaced by 0 before the
   compiler saw it. */
#define KernelMode      0
#define UserMode        1
typedef enum _MODE { KernelModeEnum = 0, UserModeEnum = 1, MaximumMode } MODE;

#define LOW_PRIORITY            0
#define LOW_REALTIME_PRIORITY   16
#define HIGH_PRIORITY           31
#define IO_NO_INCREMENT         0

/* ------------------------------------------------------------------ dispatcher objects */

typedef struct _DISPATCHER_HEADER {
    /* KeWaitForSingleObject takes an untyped pointer, so the kind has to be readable at a fixed
       place. KEVENT therefore begins with this header, and nothing may be put in front of it. */
    UCHAR      Type;        /* the object's kind: event, thread */
    UCHAR      Absolute;
    UCHAR      Size;
    UCHAR      Inserted;
    /* For an event, zero means not signalled and a positive value means signalled. Drivers read it
       through KeReadStateEvent instead of the field. */
    LONG       SignalState;
    LIST_ENTRY WaitListHead;/* wait blocks of the threads waiting on the object */
} DISPATCHER_HEADER;

/* A notification event stays signalled until it is reset and releases every waiter. A
   synchronization event releases one waiter and resets itself, so with two waiting threads one set
   wakes just one of them. */
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

/* The order fixes the values: WaitAll is 0 and WaitAny is 1. A zero passed by mistake therefore
   asks for all objects. */
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;

typedef enum _KWAIT_REASON {
    Executive, FreePage, PageIn, PoolAllocation, DelayExecution, Suspended, UserRequest,
    WrExecutive, WrFreePage, WrPageIn, WrPoolAllocation, WrDelayExecution, WrSuspended,
    WrUserRequest, MaximumWaitReason
} KWAIT_REASON;

struct _KTHREAD;
/* A wait block ties one thread to one object. A thread that waits on several objects needs a block
   for each, since a LIST_ENTRY can be on just one object's list at a time; WaitKey tells which
   object of the call a block stands for. */
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY        WaitListEntry;    /* link in the object's WaitListHead */
    struct _KTHREAD*  Thread;
    PVOID             Object;
    struct _KWAIT_BLOCK* NextWaitBlock;
    USHORT            WaitKey;          /* index of the object in the wait */
    USHORT            WaitType;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

/* A call with 3 objects may pass NULL as WaitBlockArray, while one with 4 must supply an array of
   at least 4 blocks, which has to stay valid until the wait ends. */
#define THREAD_WAIT_OBJECTS     3       /* objects a wait may name without its own wait blocks */
#define MAXIMUM_WAIT_OBJECTS    64

/* These records are declared but not defined here, so driver code can hold and pass pointers to
   them but cannot read their fields or take their size. */
typedef struct _KTHREAD  KTHREAD, *PKTHREAD, *PRKTHREAD;
typedef struct _ETHREAD  ETHREAD, *PETHREAD;
typedef struct _EPROCESS EPROCESS, *PEPROCESS;
typedef struct _KPROCESS KPROCESS, *PKPROCESS;

/* The lock is one pointer-sized word that the driver provides. It must be set up with
   KeInitializeSpinLock before first use and lie in nonpaged memory, because it is touched at
   DISPATCH_LEVEL. */
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

typedef struct _KDPC KDPC, *PKDPC, *PRKDPC;

/* ------------------------------------------------------------------ objects, files */

typedef struct _OBJECT_ATTRIBUTES {
    ULONG           Length;
    HANDLE          RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG           Attributes;
    PVOID           SecurityDescriptor;
    PVOID           SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_INHERIT             0x00000002L
#define OBJ_PERMANENT           0x00000010L
#define OBJ_EXCLUSIVE           0x00000020L
#define OBJ_CASE_INSENSITIVE    0x00000040L
#define OBJ_OPENIF              0x00000080L
#define OBJ_KERNEL_HANDLE       0x00000200L

/* The arguments come in the order name, attributes, root, security descriptor, which is not the
   order of the fields. p is evaluated six times, so it must have no side effects. The record keeps
   the name's pointer, so the string must outlive its use. */
#define InitializeObjectAttributes(p, n, a, r, s) do {  \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);        \
        (p)->RootDirectory = (r);                       \
        (p)->Attributes = (a);                          \
        (p)->ObjectName = (n);                          \
        (p)->SecurityDescriptor = (s);                  \
        (p)->SecurityQualityOfService = NULL;           \
    } while (0)

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG       HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

#define DELETE                   0x00010000L
#define READ_CONTROL             0x00020000L
#define WRITE_DAC                0x00040000L
#define WRITE_OWNER              0x00080000L
#define SYNCHRONIZE              0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
/* This is the OR of the five rights above: 0x10000 + 0x20000 + 0x40000 + 0x80000 + 0x100000 =
   0x1F0000. STANDARD_RIGHTS_REQUIRED is the same set without SYNCHRONIZE. */
#define STANDARD_RIGHTS_ALL      0x001F0000L
#define GENERIC_READ             0x80000000L
#define GENERIC_WRITE            0x40000000L
#define GENERIC_EXECUTE          0x20000000L
#define GENERIC_ALL              0x10000000L
#define THREAD_ALL_ACCESS        (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3FF)

#define FILE_ATTRIBUTE_NORMAL    0x00000080
#define FILE_SHARE_READ          0x00000001
#define FILE_SHARE_WRITE         0x00000002
#define FILE_SHARE_DELETE        0x00000004
/* The six dispositions from here to FILE_OVERWRITE_IF are alternatives, not bits, so exactly one
   goes into CreateDisposition. The create options after them are bits and can be combined; the
   synchronous ones also require SYNCHRONIZE in the desired access. */
#define FILE_SUPERSEDE           0x00000000
#define FILE_OPEN                0x00000001
#define FILE_CREATE              0x00000002
#define FILE_OPEN_IF             0x00000003
#define FILE_OVERWRITE           0x00000004
#define FILE_OVERWRITE_IF        0x00000005
#define FILE_SYNCHRONOUS_IO_ALERT    0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE      0x00000040

#define FILE_ANY_ACCESS          0
#define FILE_READ_ACCESS         0x0001
#define FILE_WRITE_ACCESS        0x0002
#define FILE_READ_DATA           0x0001
#define FILE_WRITE_DATA          0x0002

typedef struct _IO_STATUS_BLOCK {
    /* Status and Pointer share four bytes, so writing one destroys the other. With Information
       behind them the block is 8 bytes long. */
    union {
        NTSTATUS Status;
        PVOID    Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID (NTAPI *PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

/* ------------------------------------------------------------------ device control codes */

#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
/* Both macros undo CTL_CODE. For 0x220013 the device type is 0x22 and the method is 0x13 & 3 = 3
   (METHOD_NEITHER); the function number in between is (0x13 >> 2) = 4. */
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode) & 0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode)      ((ULONG)((ctrlCode) & 3))
#define METHOD_BUFFERED     0
#define METHOD_IN_DIRECT    1
#define METHOD_OUT_DIRECT   2
/* With this method the I/O manager neither copies nor maps buffers. The receiving driver gets the
   caller's pointers as they are and must know in which context they are valid. */
#define METHOD_NEITHER      3

#define FILE_DEVICE_BUS_EXTENDER 0x0000002A
#define FILE_DEVICE_CONTROLLER   0x00000004
#define FILE_DEVICE_UNKNOWN      0x00000022
/* USB shares its type value with FILE_DEVICE_UNKNOWN, so its control codes begin with 0x22 as
   well. A code alone does not tell which kind of device it was meant for. */
#define FILE_DEVICE_USB          FILE_DEVICE_UNKNOWN

/* Device characteristics. */
#define FILE_REMOVABLE_MEDIA            0x00000001
#define FILE_AUTOGENERATED_DEVICE_NAME  0x00000080
#define FILE_DEVICE_SECURE_OPEN         0x00000100

/* ------------------------------------------------------------------ resources */

typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1, Internal = 0, Isa, Eisa, MicroChannel, TurboChannel, PCIBus,
    VMEBus, NuBus, PCMCIABus, CBus, MPIBus, MPSABus, ProcessorInternal, InternalPowerBus,
    PNPISABus, PNPBus, MaximumInterfaceType
} INTERFACE_TYPE, *PINTERFACE_TYPE;

#define CmResourceTypeNull              0
#define CmResourceTypePort              1
#define CmResourceTypeInterrupt         2
#define CmResourceTypeMemory            3
#define CmResourceTypeDma               4
#define CmResourceTypeDeviceSpecific    5
#define CmResourceTypeBusNumber         6
/* This value and CmResourceTypeConfigData are both 128, so they cannot be two cases of one switch.
   Types from 128 up carry information and are not resources to arbitrate. */
#define CmResourceTypeNonArbitrated     128
#define CmResourceTypeConfigData        128
#define CmResourceTypeDevicePrivate     129
#define CmResourceTypePcCardConfig      130
#define CmResourceTypeMfCardConfig      131

#define CM_RESOURCE_PORT_MEMORY                 0x0000
#define CM_RESOURCE_PORT_IO                     0x0001
/* The level-sensitive flag is zero and cannot be found with a bit test. Test for
   CM_RESOURCE_INTERRUPT_LATCHED instead, and take its absence as level-sensitive. */
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE   0x0000
#define CM_RESOURCE_INTERRUPT_LATCHED           0x0001
#define CM_RESOURCE_MEMORY_READ_WRITE           0x0000

typedef enum _CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined, CmResourceShareDeviceExclusive, CmResourceShareDriverExclusive,
    CmResourceShareShared
} CM_SHARE_DISPOSITION;

typedef enum _KINTERRUPT_MODE { LevelSensitive, Latched } KINTERRUPT_MODE;

#pragma pack(push, 4)
/* The 4-byte packing puts the union at offset 4 although it holds 64-bit addresses: 1 + 1 + 2 + 12
   = 16 bytes. With 8-byte alignment the union would start at offset 8 and grow to 16 bytes, giving
   24. */
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR  Type;
    UCHAR  ShareDisposition;
    USHORT Flags;
    union {
        struct { PHYSICAL_ADDRESS Start; ULONG Length; } Generic;
        struct { PHYSICAL_ADDRESS Start; ULONG Length; } Port;
        struct { ULONG Level; ULONG Vector; KAFFINITY Affinity; } Interrupt;
        struct { PHYSICAL_ADDRESS Start; ULONG Length; } Memory;
        struct { ULONG Channel; ULONG Port; ULONG Reserved1; } Dma;
        struct { ULONG Data[3]; } DevicePrivate;
        struct { ULONG Start; ULONG Length; ULONG Reserved; } BusNumber;
        struct { ULONG DataSize; ULONG Reserved1; ULONG Reserved2; } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG  Count;
    /* The array is declared with one element but holds Count of them. The list takes 8 + 16 *
       Count bytes, for example 56 for three descriptors, so sizeof gives the right size for one
       descriptor alone. */
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG          BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    /* Indexing List works past the first element only if each element before it holds exactly one
       partial descriptor. Otherwise the next element starts behind the last partial descriptor of
       the one before, and has to be found by computing that address. */
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 16, "resource descriptor layout");
#endif

/* ------------------------------------------------------------------ power */

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0, PowerSystemWorking, PowerSystemSleeping1, PowerSystemSleeping2,
    PowerSystemSleeping3, PowerSystemHibernate, PowerSystemShutdown, PowerSystemMaximum
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;
/* This must stay equal to PowerSystemMaximum, the eighth enumerator, whose value is 7. It sizes
   the DeviceState table that is indexed by system power state. */
#define POWER_SYSTEM_MAXIMUM 7

typedef enum _DEVICE_POWER_STATE {
    /* The numbers are one higher than the names suggest: PowerDeviceD0 is 1 and PowerDeviceD3 is
       4. A greater value means less power, so comparisons read the opposite way from "more
       powered". */
    PowerDeviceUnspecified = 0, PowerDeviceD0, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

/* Nothing in the union says which member is valid; the POWER_STATE_TYPE that travels beside it
   does. The value 4 is PowerSystemSleeping3 as a system state but PowerDeviceD3 as a device state. */
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0, PowerActionReserved, PowerActionSleep, PowerActionHibernate,
    PowerActionShutdown, PowerActionShutdownReset, PowerActionShutdownOff, PowerActionWarmEject
} POWER_ACTION, *PPOWER_ACTION;

/* ------------------------------------------------------------------ Plug and Play */

typedef struct _DEVICE_CAPABILITIES {
    /* Whoever sends IRP_MN_QUERY_CAPABILITIES fills in Size and Version first, so that the drivers
       below know which layout they are writing to. */
    USHORT Size;
    USHORT Version;
    ULONG  DeviceD1:1;
    ULONG  DeviceD2:1;
    ULONG  LockSupported:1;
    ULONG  EjectSupported:1;
    ULONG  Removable:1;
    ULONG  DockDevice:1;
    ULONG  UniqueID:1;
    ULONG  SilentInstall:1;
    ULONG  RawDeviceOK:1;
    ULONG  SurpriseRemovalOK:1;     /* bit 9, mask 0x200 */
    ULONG  WakeFromD0:1;
    ULONG  WakeFromD1:1;
    ULONG  WakeFromD2:1;
    ULONG  WakeFromD3:1;
    ULONG  HardwareDisabled:1;
    ULONG  NonDynamic:1;
    ULONG  WarmEjectSupported:1;
    ULONG  NoDisplayInUI:1;
    /* The 18 flags above and these 14 bits fill one 32-bit word. A new flag must be taken out of
       this filler, or Address and the fields after it move. */
    ULONG  Reserved:14;
    ULONG  Address;
    ULONG  UINumber;
    /* The index is a SYSTEM_POWER_STATE. Element 1 (PowerSystemWorking) gives the device state
       while the system runs, and element 0 belongs to the unspecified state. */
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG  D1Latency;
    ULONG  D2Latency;
    ULONG  D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations, EjectionRelations, PowerRelations, RemovalRelations, TargetDeviceRelation,
    SingleBusRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

typedef struct _DEVICE_RELATIONS {
    /* The record takes 4 + 4 * Count bytes, but at least sizeof even for an empty answer. By the
       platform's rule the answering driver allocates it from pool and references each object in
       it; the requester releases both. */
    ULONG Count;
    struct _DEVICE_OBJECT* Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum _DEVICE_TEXT_TYPE { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE;

/* The hardware and compatible IDs are answered with a list of strings closed by an extra NUL. The
   device and instance IDs are single strings, so the two kinds of answer need different parsing. */
typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0, BusQueryHardwareIDs = 1, BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3, BusQueryDeviceSerialNumber = 4
} BUS_QUERY_ID_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined, DeviceUsageTypePaging, DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;

/* ------------------------------------------------------------------ I/O manager records */

#define IRP_MJ_CREATE                   0x00
#define IRP_MJ_CREATE_NAMED_PIPE        0x01
#define IRP_MJ_CLOSE                    0x02
#define IRP_MJ_READ                     0x03
#define IRP_MJ_WRITE                    0x04
#define IRP_MJ_QUERY_INFORMATION        0x05
#define IRP_MJ_SET_INFORMATION          0x06
#define IRP_MJ_QUERY_EA                 0x07
#define IRP_MJ_SET_EA                   0x08
#define IRP_MJ_FLUSH_BUFFERS            0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION   0x0b
#define IRP_MJ_DIRECTORY_CONTROL        0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL      0x0d
#define IRP_MJ_DEVICE_CONTROL           0x0e
/* Requests of this kind come from other drivers and not from user mode. They use the same
   DeviceIoControl parameters, and a USB client sends its URBs this way. */
#define IRP_MJ_INTERNAL_DEVICE_CONTROL  0x0f
#define IRP_MJ_SHUTDOWN                 0x10
#define IRP_MJ_LOCK_CONTROL             0x11
#define IRP_MJ_CLEANUP                  0x12
#define IRP_MJ_CREATE_MAILSLOT          0x13
#define IRP_MJ_QUERY_SECURITY           0x14
#define IRP_MJ_SET_SECURITY             0x15
#define IRP_MJ_POWER                    0x16
#define IRP_MJ_SYSTEM_CONTROL           0x17
#define IRP_MJ_DEVICE_CHANGE            0x18
#define IRP_MJ_QUERY_QUOTA              0x19
#define IRP_MJ_SET_QUOTA                0x1a
#define IRP_MJ_PNP                      0x1b
#define IRP_MJ_PNP_POWER                IRP_MJ_PNP
/* This is the highest index, not the number of codes. A dispatch table needs one entry more, 0x1b
   + 1 = 28, as DRIVER_OBJECT declares it. */
#define IRP_MJ_MAXIMUM_FUNCTION         0x1b

/* A minor code has a meaning only together with its major code. The value 0x02, for example,
   removes a device under IRP_MJ_PNP but sets a power state under IRP_MJ_POWER, so dispatch on the
   major code first. */
#define IRP_MN_START_DEVICE                 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE          0x01
#define IRP_MN_REMOVE_DEVICE                0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE         0x03
#define IRP_MN_STOP_DEVICE                  0x04
#define IRP_MN_QUERY_STOP_DEVICE            0x05
#define IRP_MN_CANCEL_STOP_DEVICE           0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS       0x07
#define IRP_MN_QUERY_INTERFACE              0x08
#define IRP_MN_QUERY_CAPABILITIES           0x09
#define IRP_MN_QUERY_RESOURCES              0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS  0x0B
#define IRP_MN_QUERY_DEVICE_TEXT            0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG                  0x0F
#define IRP_MN_WRITE_CONFIG                 0x10
#define IRP_MN_EJECT                        0x11
#define IRP_MN_SET_LOCK                     0x12
#define IRP_MN_QUERY_ID                     0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE       0x14
#define IRP_MN_QUERY_BUS_INFORMATION        0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION    0x16
/* The device is already gone when this arrives. The driver fails outstanding and new work but
   keeps its device object, because IRP_MN_REMOVE_DEVICE follows once the open handles are closed. */
#define IRP_MN_SURPRISE_REMOVAL             0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18

#define IRP_MN_WAIT_WAKE                    0x00
#define IRP_MN_POWER_SEQUENCE               0x01
#define IRP_MN_SET_POWER                    0x02
#define IRP_MN_QUERY_POWER                  0x03

#define IRP_MN_QUERY_ALL_DATA               0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE        0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE       0x02
#define IRP_MN_CHANGE_SINGLE_ITEM           0x03
#define IRP_MN_ENABLE_EVENTS                0x04
#define IRP_MN_DISABLE_EVENTS               0x05
#define IRP_MN_ENABLE_COLLECTION            0x06
#define IRP_MN_DISABLE_COLLECTION           0x07
#define IRP_MN_REGINFO                      0x08
#define IRP_MN_EXECUTE_METHOD               0x09

/* Device object flags. */
#define DO_VERIFY_VOLUME        0x00000002
/* This flag and DO_DIRECT_IO choose how read and write buffers are passed. They have no effect on
   device control requests, whose method is in the low two bits of the control code. A filter has
   to take over the setting of the object below it. */
#define DO_BUFFERED_IO          0x00000004
#define DO_EXCLUSIVE            0x00000008
#define DO_DIRECT_IO            0x00000010
#define DO_MAP_IO_BUFFER        0x00000020
#define DO_DEVICE_HAS_NAME      0x00000040
/* On the platform IoCreateDevice sets this bit and nothing can open or attach to the object while
   it is set. An AddDevice routine must clear it as its last step; for objects made in the driver's
   entry routine the I/O manager does so. */
#define DO_DEVICE_INITIALIZING  0x00000080
#define DO_SHUTDOWN_REGISTERED  0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE        0x00002000
#define DO_POWER_INRUSH         0x00004000

/* Stack location control bits. */
#define SL_PENDING_RETURNED     0x01
/* These three bits select the outcomes for which a completion routine runs. IoSetCompletionRoutine
   writes them into the next location's Control; with all three the byte holds 0x20 + 0x40 + 0x80 =
   0xE0. */
#define SL_INVOKE_ON_CANCEL     0x20
#define SL_INVOKE_ON_SUCCESS    0x40
#define SL_INVOKE_ON_ERROR      0x80

typedef struct _MDL MDL, *PMDL;
/* The tags are declared ahead of the routine types below because in C a struct tag first named in
   a parameter list is local to that prototype. The pointers would then not match the records
   defined later. */
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _IRP;
struct _IO_STACK_LOCATION;

typedef NTSTATUS (NTAPI *PDRIVER_INITIALIZE)(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef NTSTATUS (NTAPI *PDRIVER_ADD_DEVICE)(struct _DRIVER_OBJECT* DriverObject, struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef VOID     (NTAPI *PDRIVER_UNLOAD)(struct _DRIVER_OBJECT* DriverObject);
typedef NTSTATUS (NTAPI *PDRIVER_DISPATCH)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef VOID     (NTAPI *PDRIVER_STARTIO)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef VOID     (NTAPI *PDRIVER_CANCEL)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
/* Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion at this level, and the request
   belongs to the driver again. It must then be completed or freed later, and not touched by the
   levels above meanwhile. */
typedef NTSTATUS (NTAPI *PIO_COMPLETION_ROUTINE)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp, PVOID Context);
typedef VOID     (NTAPI *PKSTART_ROUTINE)(PVOID StartContext);

/* The stand-in's private record of a device object (name, stack links, references). */
typedef struct _DEVOBJ_EXTENSION DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

typedef struct _DEVICE_OBJECT {
    CSHORT          Type;
    USHORT          Size;
    LONG            ReferenceCount;     /* open files and other references */
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;  /* the driver's list of device objects */
    /* The link leads upward only. A driver that has to send requests down keeps the pointer
       IoAttachDeviceToDeviceStack returned, usually in its device extension. */
    struct _DEVICE_OBJECT* AttachedDevice; /* the object attached on top of this one */
    struct _IRP*    CurrentIrp;
    PVOID           Timer;
    ULONG           Flags;              /* DO_* */
    ULONG           Characteristics;    /* FILE_* device characteristics */
    PVOID           Vpb;
    /* This is the driver's own per-device storage, of the size given to IoCreateDevice. It lives
       and dies with the device object, so nothing may use it after the object is deleted. */
    PVOID           DeviceExtension;
    DEVICE_TYPE     DeviceType;
    /* Attaching makes this one more than the value of the object below: 1 for a bus driver's
       object gives 2 for the function driver on top. A request allocated with fewer locations runs
       out on its way down. */
    CCHAR           StackSize;          /* stack locations a request sent to this object needs */
    union {
        LIST_ENTRY  ListEntry;
        /* The array, not the 8-byte ListEntry, gives the union its 40 bytes. Shrinking it would
           shift the fields behind it and break the layout that driver binaries rely on. */
        UCHAR       Wcb[40];            /* WAIT_CONTEXT_BLOCK (adapter queueing): unused here */
    } Queue;
    ULONG           AlignmentRequirement;
    UCHAR           DeviceQueue[20];    /* KDEVICE_QUEUE (start-I/O queue): unused here */
    UCHAR           Dpc[32];            /* KDPC (the device's DPC): unused here */
    ULONG           ActiveThreadCount;
    PVOID           SecurityDescriptor;
    KEVENT          DeviceLock;
    USHORT          SectorSize;
    USHORT          Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID           Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE     AddDevice;
    ULONG                  Count;
    UNICODE_STRING         ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    CSHORT              Type;
    CSHORT              Size;
    PDEVICE_OBJECT      DeviceObject;   /* first of the driver's device objects */
    ULONG               Flags;
    PVOID               DriverStart;
    ULONG               DriverSize;
    PVOID               DriverSection;
    /* AddDevice is stored in this extension and not in the driver object itself. A Plug and Play
       driver sets it in its entry routine, next to the dispatch table and DriverUnload. */
    PDRIVER_EXTENSION   DriverExtension;
    UNICODE_STRING      DriverName;
    PUNICODE_STRING     HardwareDatabase;
    PVOID               FastIoDispatch;
    PDRIVER_INITIALIZE  DriverInit;
    PDRIVER_STARTIO     DriverStartIo;
    PDRIVER_UNLOAD      DriverUnload;
    PDRIVER_DISPATCH    MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _FILE_OBJECT {
    CSHORT          Type;
    CSHORT          Size;
    PDEVICE_OBJECT  DeviceObject;
    PVOID           Vpb;
    /* This field and FsContext2 are left to the driver that owns the device, for state that
       belongs to one open. What they point to has to be released when that open is closed. */
    PVOID           FsContext;
    PVOID           FsContext2;
    PVOID           SectionObjectPointer;
    PVOID           PrivateCacheMap;
    NTSTATUS        FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN         LockOperation;
    BOOLEAN         DeletePending;
    BOOLEAN         ReadAccess;
    BOOLEAN         WriteAccess;
    BOOLEAN         DeleteAccess;
    BOOLEAN         SharedRead;
    BOOLEAN         SharedWrite;
    BOOLEAN         SharedDelete;
    ULONG           Flags;
    UNICODE_STRING  FileName;           /* what follows the device's name in the open */
    LARGE_INTEGER   CurrentByteOffset;
    ULONG           Waiters;
    ULONG           Busy;
    PVOID           LastLock;
    KEVENT          Lock;
    KEVENT          Event;
    PVOID           CompletionContext;
} FILE_OBJECT, *PFILE_OBJECT;

typedef struct _IO_SECURITY_CONTEXT {
    PVOID       SecurityQos;
    PVOID       AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG       FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

/* One location serves one driver in the stack and takes 4 + 16 + 16 = 36 bytes. CompletionRoutine
   and Context must remain the last two fields, since IoCopyCurrentIrpStackLocationToNext copies
   everything in front of them. */
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;              /* SL_* */
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG  Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG  EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            /* A METHOD_NEITHER request passes its input pointer here, and its output pointer in
               the request's UserBuffer. */
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            LCID LocaleId;
        } QueryDeviceText;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            ULONG            SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE      State;
            POWER_ACTION     ShutdownType;
        } Power;
        struct {
            ULONG_PTR ProviderId;
            PVOID     DataPath;
            ULONG     BufferSize;
            PVOID     Buffer;
        } WMI;
        /* These overlay the other parameter sets word for word. Argument3 lies on IoControlCode,
           so an internal control request that stores something there overwrites its own code;
           Argument1, on OutputBufferLength, is free to carry the URB. */
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT          DeviceObject;   /* the object the request was sent to at this level */
    PFILE_OBJECT            FileObject;
    PIO_COMPLETION_ROUTINE  CompletionRoutine;
    PVOID                   Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG      SortKey;
    BOOLEAN    Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

typedef struct _IRP {
    CSHORT          Type;
    USHORT          Size;
    PMDL            MdlAddress;
    ULONG           Flags;
    union {
        struct _IRP* MasterIrp;
        LONG         IrpCount;
        PVOID        SystemBuffer;      /* buffered I/O: the request's system buffer */
    } AssociatedIrp;
    LIST_ENTRY      ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN         PendingReturned;
    CHAR            StackCount;
    CHAR            CurrentLocation;    /* StackCount + 1 before the first IoCallDriver */
    /* Set when cancellation is requested. A driver that is about to queue a request installs its
       cancel routine and then checks this field, because the request may have been cancelled
       before the routine was in place. */
    BOOLEAN         Cancel;
    /* The cancel routine is entered with the cancel spin lock held and must release it, passing
       this saved level to IoReleaseCancelSpinLock. */
    KIRQL           CancelIrql;
    CCHAR           ApcEnvironment;
    UCHAR           AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT         UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID           UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    /* The pointer itself is volatile, since two threads can race for it. Change it through
       IoSetCancelRoutine, whose exchange lets just one side obtain the old value. */
    volatile PDRIVER_CANCEL CancelRoutine;
    PVOID           UserBuffer;
    union {
        struct {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                /* The four words share their 16 bytes with DeviceQueueEntry. The driver that
                   currently holds the request may use them, but not while the request is in a
                   device queue, and their content does not survive passing the request on. */
                struct { PVOID DriverContext[4]; };
            };
            PETHREAD Thread;
            PCHAR    AuxiliaryBuffer;
            struct {
                /* The driver holding a request can link it into its own queue through this entry,
                   and get back from entry to request with CONTAINING_RECORD(entry, IRP,
                   Tail.Overlay.ListEntry). */
                LIST_ENTRY ListEntry;
                union {
                    struct _IO_STACK_LOCATION* CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            struct _FILE_OBJECT* OriginalFileObject;
        } Overlay;
        /* Overlay takes 40 bytes, so these 48 set the size of Tail. The fields before it take 64
           bytes, and the whole record is 112. */
        UCHAR Apc[48];                  /* KAPC (completion in the caller's thread): unused here */
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;

/* ------------------------------------------------------------------ routines */

EXTERN_C_START

/* Kernel debugger and assertions. */
ULONG __cdecl DbgPrint(PCSTR Format, ...);
VOID NTAPI DbgBreakPoint(VOID);
NTSYSAPI VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message);
DECLSPEC_NORETURN VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);
DECLSPEC_NORETURN VOID NTAPI KeBugCheck(ULONG BugCheckCode);

/* No build switch removes this, so exp is evaluated once in each build. The result is an
   expression, TRUE or FALSE, and can stand inside a condition. */
#define ASSERT(exp) ((!(exp)) ? (RtlAssert((PVOID)#exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)
/* The argument list needs its own parentheses: KdPrint(("n=%d", n)) becomes DbgPrint ("n=%d", n).
   That is how a macro with one parameter passes on a varying number of arguments. */
#define KdPrint(args) DbgPrint args

/* Paged code must never run at DISPATCH_LEVEL or above: the verifier fails the caller. */
VOID NTAPI VfCheckPagedCode(PCSTR File, ULONG Line);
#define PAGED_CODE() VfCheckPagedCode(__FILE__, __LINE__)

/* IRQL and spin locks. */
NTHALAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
NTHALAPI KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
NTHALAPI VOID FASTCALL KfLowerIrql(KIRQL NewIrql);
NTHALAPI KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
NTHALAPI VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
NTKERNELAPI VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
#define KeRaiseIrql(a, b)               (*(b) = KfRaiseIrql(a))
#define KeLowerIrql(a)                  KfLowerIrql(a)
#define KeRaiseIrqlToDpcLevel()         KfRaiseIrql(DISPATCH_LEVEL)
/* The old level goes to the caller's variable and must come back at the release. Nested locks need
   a variable each: from level 0 the inner acquire would overwrite the saved 0 with 2, and the
   thread would stay at DISPATCH_LEVEL. */
#define KeAcquireSpinLock(a, b)         (*(b) = KfAcquireSpinLock(a))
#define KeReleaseSpinLock(a, b)         KfReleaseSpinLock(a, b)
/* This form neither raises nor saves the level, so the caller must be at DISPATCH_LEVEL already.
   It pairs with KeReleaseSpinLockFromDpcLevel; the plain release would need a saved level that
   does not exist here. */
#define KeAcquireSpinLockAtDpcLevel(a)  KefAcquireSpinLockAtDpcLevel(a)
#define KeReleaseSpinLockFromDpcLevel(a) KefReleaseSpinLockFromDpcLevel(a)

/* Events and waits. */
NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
/* Returns the previous state, so zero means the event was not signalled before. Wait is TRUE only
   when the caller goes straight into a wait routine. */
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);
/* A NULL Timeout waits without limit, while a pointer to zero tests the object and returns at
   once. A time-out gives STATUS_TIMEOUT, which counts as success under NT_SUCCESS and has to be
   checked by name. */
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
    KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
    KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
    PKWAIT_BLOCK WaitBlockArray);
/* The unit makes -10,000 one millisecond and -10,000,000 one second. Without the minus sign the
   same number is a date in 1601, already past. */
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
    PLARGE_INTEGER Interval);

/* Time: 100-ns units since 1601-01-01, UTC.  A negative time-out is relative. */
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime(VOID);
NTSYSAPI VOID NTAPI RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);
NTSYSAPI BOOLEAN NTAPI RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time);

/* Threads. */
NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(VOID);
/* The cast holds only while a thread object begins with its KTHREAD part, so that both types name
   the same address. */
#define PsGetCurrentThread() ((PETHREAD)KeGetCurrentThread())
NTKERNELAPI KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
/* The handle must be closed with ZwClose. To wait for the thread's end, as an unload has to before
   its code disappears, turn the handle into an object with ObReferenceObjectByHandle, wait on
   that, and dereference it. */
NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
    POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle, PCLIENT_ID ClientId,
    PKSTART_ROUTINE StartRoutine, PVOID StartContext);
DECLSPEC_NORETURN NTKERNELAPI NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);

/* Objects and handles. */
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
    POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PVOID* Object,
    POBJECT_HANDLE_INFORMATION HandleInformation);
NTKERNELAPI LONG_PTR FASTCALL ObfReferenceObject(PVOID Object);
NTKERNELAPI LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(o)    ObfReferenceObject(o)
#define ObDereferenceObject(o)  ObfDereferenceObject(o)
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);
NTSYSAPI NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
    ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
    PVOID EaBuffer, ULONG EaLength);
NTSYSAPI NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
    PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
    PLARGE_INTEGER ByteOffset, PULONG Key);

/* Pool. */
typedef enum _POOL_TYPE {
    /* The order gives the paged types odd values: PagedPool is 1 and PagedPoolCacheAligned is 5.
       Inserting an enumerator would change the numbers that driver binaries pass. */
    NonPagedPool, PagedPool, NonPagedPoolMustSucceed, DontUseThisType, NonPagedPoolCacheAligned,
    PagedPoolCacheAligned, NonPagedPoolCacheAlignedMustS, MaxPoolType
} POOL_TYPE;
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

/* The stand-in records the call site of every allocation, so that a leak names the line that
 * made it.  The driver's source is unchanged: it calls ExAllocatePoolWithTag as always. */
NTKERNELAPI PVOID NTAPI VfAllocatePoolWithTagAt(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
    PCSTR File, ULONG Line);
/* The macro has to follow the prototype above, which it would otherwise rewrite. A driver binary
   does not go through it and calls the exported routine of the original name, so both must remain. */
#define ExAllocatePoolWithTag(t, n, g) VfAllocatePoolWithTagAt((t), (n), (g), __FILE__, __LINE__)
#define ExAllocatePool(t, n)           VfAllocatePoolWithTagAt((t), (n), 0x656E6F4E /* "None" */, __FILE__, __LINE__)

/* Interlocked lists (x86: the fastcall forms). */
NTKERNELAPI PLIST_ENTRY FASTCALL ExfInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
NTKERNELAPI PLIST_ENTRY FASTCALL ExfInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
/* Returns NULL for an empty list, unlike RemoveHeadList, which hands back the list head. All users
   of one list must go through the same lock. */
NTKERNELAPI PLIST_ENTRY FASTCALL ExfInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);
#define ExInterlockedInsertHeadList(h, e, l)  ExfInterlockedInsertHeadList(h, e, l)
#define ExInterlockedInsertTailList(h, e, l)  ExfInterlockedInsertTailList(h, e, l)
#define ExInterlockedRemoveHeadList(h, l)     ExfInterlockedRemoveHeadList(h, l)

/* Strings and memory. */
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSYSAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
/* Meant for strings whose buffer the system allocated, such as the link name from
   IoRegisterDeviceInterface. A string set up by RtlInitUnicodeString merely points at the caller's
   text and must not be passed here. */
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSYSAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
/* The result is the number of leading bytes that match, so equal blocks return Length and not
   zero. RtlEqualMemory below gives a plain yes or no. */
NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
#define RtlCopyMemory(d, s, l)   __builtin_memcpy((d), (s), (l))
#define RtlMoveMemory(d, s, l)   __builtin_memmove((d), (s), (l))
/* The length comes before the fill byte, the reverse of memset, so the macro swaps the two.
   Calling it in memset's order would fill the wrong number of bytes. */
#define RtlFillMemory(d, l, f)   __builtin_memset((d), (f), (l))
#define RtlZeroMemory(d, l)      __builtin_memset((d), 0, (l))
#define RtlEqualMemory(a, b, l)  (__builtin_memcmp((a), (b), (l)) == 0)

/* I/O manager. */
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
    PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics,
    BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject);
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
/* The result is the object that was on top of the stack before, which need not be TargetDevice, or
   NULL when attaching failed. Send requests to this result, and give it to IoDetachDevice later. */
NTKERNELAPI PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
NTKERNELAPI VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
/* The returned object carries a reference that the caller must drop with ObDereferenceObject, or
   the object cannot be freed. */
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
/* The stand-in records the call site of the routines below (and of the Zw, Ps and Ob routines
 * after them) for its reports and its fault injection: the macro notes "file:line" for the very
 * next routine the thread calls.  The driver's source is unchanged. */
NTKERNELAPI VOID NTAPI VfSetCallSite(PCSTR File, ULONG Line);
/* The comma operator runs the note first and yields the value of call. The arguments of call are
   evaluated after the note, so a kernel routine called inside an argument would take the note
   meant for the outer routine. */
#define VF_AT_SITE(call) (VfSetCallSite(__FILE__, __LINE__), call)
#define IoCallDriver(a, b)       VF_AT_SITE(IofCallDriver(a, b))
#define IoCompleteRequest(a, b)  VF_AT_SITE(IofCompleteRequest(a, b))
/* StackSize must be at least that of the object the request goes to. The driver that allocates a
   request also frees it with IoFreeIrp, normally after its completion routine has stopped the
   completion. */
NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP Irp);
/* The I/O manager frees this request on completion, so the caller must not call IoFreeIrp on one
   it has sent. Event and IoStatusBlock are written at completion; if they are on the stack, the
   caller must wait on STATUS_PENDING before returning. */
NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
    PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
    BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
NTKERNELAPI VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);
NTKERNELAPI BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);
NTKERNELAPI NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
    CONST GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
NTKERNELAPI NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
NTKERNELAPI VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);

/* Power manager. */
NTKERNELAPI VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
NTKERNELAPI NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);

/* A macro is not expanded again inside its own expansion, so the inner name reaches the real
   routine. These definitions come after the prototypes for the same reason as the pool macros. */
#define IoAllocateIrp(...)                 VF_AT_SITE(IoAllocateIrp(__VA_ARGS__))
#define IoBuildDeviceIoControlRequest(...) VF_AT_SITE(IoBuildDeviceIoControlRequest(__VA_ARGS__))
#define IoCreateDevice(...)                VF_AT_SITE(IoCreateDevice(__VA_ARGS__))
#define PsCreateSystemThread(...)          VF_AT_SITE(PsCreateSystemThread(__VA_ARGS__))
#define ObReferenceObjectByHandle(...)     VF_AT_SITE(ObReferenceObjectByHandle(__VA_ARGS__))
#define ZwCreateFile(...)                  VF_AT_SITE(ZwCreateFile(__VA_ARGS__))
#define PoCallDriver(a, b)                 VF_AT_SITE(PoCallDriver(a, b))

EXTERN_C_END

/* ------------------------------------------------------------------ inline helpers */

FORCEINLINE LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
/* Returns the new value. Of several threads dropping a count, the one that receives 0 dropped the
   last reference and does the cleanup; reading the count again afterwards would not be reliable. */
FORCEINLINE LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedExchange(LONG volatile* Target, LONG Value) { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); }
/* Returns the value before the addition, unlike increment and decrement: adding 2 to 5 stores 7
   and returns 5. */
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) { return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    /* On a mismatch the builtin stores the value it found in Comparand; on a match Comparand
       already equals it. Returning Comparand thus gives the old value both ways: comparing with 5,
       a target of 5 is replaced and 5 returned, a target of 7 stays and 7 is returned. */
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); }

/* An empty list is a head that points to itself both ways. A zeroed head is not an empty list, and
   inserting into one would write through a null pointer. */
FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return (BOOLEAN)(ListHead->Flink == ListHead); }
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    /* Both neighbours are read first and then joined. They are the same record only when the head
       alone is left, hence the TRUE for a list that became empty. The entry keeps its old links,
       so removing it again later could damage the list. */
    PLIST_ENTRY Flink = Entry->Flink, Blink = Entry->Blink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    /* On an empty list this is the head itself, and the head is returned. Callers test IsListEmpty
       first, since CONTAINING_RECORD on the head would give a record that does not exist. */
    PLIST_ENTRY Entry = ListHead->Flink;
    RemoveEntryList(Entry);
    return Entry;
}
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Blink;
    RemoveEntryList(Entry);
    return Entry;
}
FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    /* The old last entry is read before the head's link is overwritten. On an empty list it is the
       head itself, so the write to Blink->Flink sets the head's forward link and no special case
       is needed. */
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}
FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    /* The mirror image of InsertTailList: on an empty list Flink is the head, whose Blink then
       receives the entry. Neither insert takes a lock, so the caller must hold the one that guards
       the list. */
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation;
}
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    /* Locations are used from the highest down. With StackCount 3 CurrentLocation starts at 4, and
       the drivers see 3, 2 and 1. There is no check here: at location 1 the result lies outside
       the array. */
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
FORCEINLINE VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    /* Undoes in advance the step that IoCallDriver takes, so the next driver sees this same
       location: 2 becomes 3 and then 2 again. No completion routine may be set after this, because
       it would overwrite the one the driver above stored here. */
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
FORCEINLINE VOID IoSetNextIrpStackLocation(PIRP Irp)
{
    /* Gives the sender a location of its own in a request it allocated, which needs one location
       more than the target's StackSize. The counter and the pointer must move together, here as in
       the skip above. */
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
FORCEINLINE VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION Current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    /* Copies the first 28 of the 36 bytes and leaves out CompletionRoutine and Context. Copying
       those would make the routine of the driver above run a second time, at the wrong level. */
    __builtin_memcpy(Next, Current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    /* Control was part of the copy. Its pending and invoke bits belong to this level, so they are
       cleared for the next one. */
    Next->Control = 0;
}
FORCEINLINE VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                        BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    /* The routine is kept in the location of the driver below, so that driver must not be skipped
       to. Call this after IoCopyCurrentIrpStackLocationToNext, which would clear the invoke bits
       again. */
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    Next->CompletionRoutine = CompletionRoutine;
    Next->Context = Context;
    Next->Control = 0;
    if (InvokeOnSuccess) Next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)   Next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)  Next->Control |= SL_INVOKE_ON_CANCEL;
}
FORCEINLINE VOID IoMarkIrpPending(PIRP Irp)
{
    /* Must be done before the request is queued or handed to another thread, which may complete it
       at once. The dispatch routine then has to return STATUS_PENDING to match the bit. */
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}
/* The verifier judges who sets a cancel routine: the driver that holds the request. */
EXTERN_C NTKERNELAPI VOID NTAPI VfSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    VfSetCancelRoutine(Irp, CancelRoutine);
    /* The exchange decides who finishes the request. When a driver clears the routine and gets
       NULL back, cancellation has already taken it, and the cancel routine will complete the
       request; a non-NULL result leaves it with the driver. */
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&Irp->CancelRoutine, (PVOID)CancelRoutine);
}
/* Defined after the inline function so that __FILE__ and __LINE__ name the driver's line and not
   this header. The note is then taken by VfSetCancelRoutine, the first routine the inline function
   calls. */
#define IoSetCancelRoutine(a, b) VF_AT_SITE(IoSetCancelRoutine(a, b))

#endif /* _WDM_H_STANDIN */
