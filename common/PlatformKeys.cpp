// The package table: package id -> package name and update-description key.
//
// The rows are the platform's package list. Ids that are not in use keep a
// null name and key. The table is filled once per process (the first call
// of PlatformKeyTable) and is read-only afterwards.
#include "common/PlatformKeys.h"

#include <mutex>

// Builds the id-indexed package table in static storage and hands out its address. The source rows
// carry an explicit id, so the list can have gaps while the finished table is reached by plain
// indexing. PlatformKeyTable is the entry point: its first call runs FillPlatformKeys under a once
// flag, which clears the array, copies the rows in and then blanks the retired ids. Until that
// call the array holds only nulls, so code that reads PlatformKeys directly must make sure the
// call has come first.
KwPlatformKey PlatformKeys[KW_PLATFORM_KEYS_COUNT];

namespace {

// One source row. It differs from the public row type in carrying its id, which lets the list skip
// numbers; the public table has no id field because the position of a row is its id.
struct PackageRow {
  // Used as an array index without a range check, so it must stay within 0 to 199. The highest id
  // in the list is 188; an id of 200 would write past the end of PlatformKeys unless
  // KW_PLATFORM_KEYS_COUNT grows with it.
  int id;
  // Not unique: ids 4, 15, 25 and 35 all carry "FileSystemAgent" and differ only in their key. A
  // search by name alone therefore can't tell these packages apart.
  const char* name;
  // Not unique either: ids 112 and 134 share the key "Replication" under two different names. A
  // lookup by key has to expect more than one matching row; only the id singles out one package.
  const char* key;
};

// Ids 45, 46, 68, 100, 115, 117, 118, 138 and 144 are retired and stay null,
// as do the ids missing below and 189 to 199.
const PackageRow kPackageRows[] = {
    {0, "Unknown", "Unknown"},
    {1, "FileSystemToolkit", "FileSystemTk"},
    {2, "NetworkSharePlugin", "NetworkSharePlg"},
    {3, "ImageLevelConsole", "ImageLevelCon"},
    {4, "FileSystemAgent", "FileSystemAgent"},
    {5, "BlockLevelServer", "BlockLevelSrv"},
    {6, "ObjectStoreManager", "ObjectStoreMgr"},
    {7, "DocumentStoreEngine", "DocumentStoreEng"},
    {8, "MailStoreService", "MailStoreSvc"},
    {9, "DirectoryAgent", "DirectoryAgt"},
    {10, "DirectoryToolkit", "DirectoryTk"},
    {12, "VirtualizationPlugin", "VirtualizationPlg"},
    {13, "ContainerConsole", "ContainerCon"},
    {14, "CloudServer", "CloudServer"},
    {15, "FileSystemAgent", "FileSystemAgent64"},
    {16, "TapeManager", "TapeManager"},
    {17, "DiskEngine", "DiskEngine"},
    {18, "DeduplicationService", "DeduplicationSvc"},
    {19, "IndexingAgent", "IndexingAgt"},
    {20, "IndexingToolkit", "IndexingTk"},
    {21, "SearchPlugin", "SearchPlugin"},
    {22, "ReportingConsole", "ReportingCon"},
    {23, "SchedulerServer", "SchedulerSrv"},
    {24, "CatalogManager", "CatalogMgr"},
    {25, "FileSystemAgent", "FileSystemAgentPPC"},
    {26, "MetadataEngine", "MetadataEng"},
    {27, "VaultService", "VaultService"},
    {28, "ArchiveAgent", "ArchiveAgent"},
    {29, "ArchiveToolkit", "ArchiveTk"},
    {30, "RetentionPlugin", "RetentionPlg"},
    {31, "ComplianceConsole", "ComplianceCon"},
    {32, "EncryptionServer", "EncryptionSrv"},
    {33, "KeyManagementManager", "KeyManagementMgr"},
    {34, "AuditEngine", "AuditEngine"},
    {35, "FileSystemAgent", "FileSystemAgentARM"},
    {36, "MonitoringService", "MonitoringSvc"},
    {37, "AlertingAgent", "AlertingAgt"},
    {38, "AlertingToolkit", "AlertingTk"},
    {39, "WorkflowPlugin", "WorkflowPlg"},
    {40, "GatewayConsole", "GatewayCon"},
    {41, "ProxyServer", "ProxyServer"},
    {42, "StorageManager", "StorageMgr"},
    {43, "VolumeEngine", "VolumeEngine"},
    {44, "SnapshotService", "SnapshotService"},
    {47, "DatabaseAgent", "DatabaseAgent"},
    {48, "ReplicationAgent", "ReplicationAgent"},
    {49, "ReplicationToolkit", "ReplicationToolkit"},
    {50, "ContinuousPlugin", "ContinuousPlugin"},
    {51, "RecoveryConsole", "RecoveryConsole"},
    {52, "RestoreServer", "RestoreServer"},
    {53, "MigrationManager", "MigrationManager"},
    {54, "DiscoveryEngine", "DiscoveryEngine"},
    {55, "InventoryService", "InventoryService"},
    {56, "LicensingAgent", "LicensingAgent"},
    {57, "DatabaseAgent", "DatabaseAgentCluster"},
    {58, "LicensingToolkit", "LicensingToolkit"},
    {59, "UpdatePlugin", "UpdatePlugin"},
    {60, "InstallConsole", "InstallConsole"},
    {61, "HealthServer", "HealthServer"},
    {62, "CapacityManager", "CapacityManager"},
    {63, "PolicyEngine", "PolicyEngine"},
    {64, "ScheduleService", "ScheduleService"},
    {65, "StreamAgent", "StreamAgent"},
    {66, "StreamToolkit", "StreamToolkit"},
    {67, "MediaAgent", "MediaAgent"},
    {69, "TransferPlugin", "TransferPlugin"},
    {70, "MediaConsole", "MediaConsole"},
    {71, "LibraryServer", "LibraryServer"},
    {72, "ChangerManager", "ChangerManager"},
    {73, "SpoolEngine", "SpoolEngine"},
    {74, "JournalService", "JournalService"},
    {75, "LogAgent", "LogAgent"},
    {76, "LogToolkit", "LogToolkit"},
    {77, "EventPlugin", "EventPlugin"},
    {78, "MediaAgent", "MediaAgentCore"},
    {79, "NotificationConsole", "NotificationConsole"},
    {80, "IdentityServer", "IdentityServer"},
    {81, "FileSystemManager", "FileSystemManager"},
    {82, "NetworkShareEngine", "NetworkShareEngine"},
    {83, "ImageLevelService", "ImageLevelService"},
    {84, "BlockLevelAgent", "BlockLevelAgent"},
    {85, "BlockLevelToolkit", "BlockLevelToolkit"},
    {86, "ObjectStorePlugin", "ObjectStorePlugin"},
    {87, "DocumentStoreConsole", "DocumentStoreConsole"},
    {88, "Console Runtime", "Console Runtime"},
    {89, "MailStoreServer", "MailStoreServer"},
    {90, "DirectoryManager", "DirectoryManager"},
    {93, "VirtualizationEngine", "VirtualizationEngine"},
    {94, "ContainerService", "ContainerService"},
    {95, "CloudAgent", "CloudAgent"},
    {96, "CloudToolkit", "CloudToolkit"},
    {97, "TapePlugin", "TapePlugin"},
    {98, "DiskConsole", "DiskConsole"},
    {99, "DeduplicationServer", "DeduplicationServer"},
    {101, "Console Runtime", "ConsoleRuntimeWeb"},
    {102, "IndexingManager", "IndexingManager"},
    {103, "SearchEngine", "SearchEngine"},
    {104, "ReportingService", "ReportingService"},
    {105, "SchedulerAgent", "SchedulerAgent"},
    {106, "SchedulerToolkit", "SchedulerToolkit"},
    {108, "CatalogPlugin", "CatalogPlugin"},
    {109, "MetadataConsole", "MetadataConsole"},
    {110, "VaultServer", "VaultServer"},
    {111, "ArchiveManager", "ArchiveManager"},
    {112, "ReplicationEngine", "Replication"},
    {113, "RetentionEngine", "RetentionEngine"},
    {114, "ComplianceService", "ComplianceService"},
    {116, "EncryptionAgent", "EncryptionAgent"},
    {120, "EncryptionToolkit", "EncryptionToolkit"},
    {121, "KeyManagementPlugin", "KeyManagementPlugin"},
    {130, "AuditConsole", "AuditConsole"},
    {131, "MonitoringServer", "MonitoringServer"},
    {132, "AlertingManager", "AlertingManager"},
    {133, "Workflow_Engine", "Workflow_Engine"},
    {134, "ReplicationManager", "Replication"},
    {135, "GatewayService", "GatewayService"},
    {136, "ProxyAgent", "ProxyAgent"},
    {137, "ProxyToolkit", "ProxyToolkit"},
    {139, "StoragePlugin", "StoragePlugin"},
    {140, "VolumeConsole", "VolumeConsole"},
    {141, "SnapshotServer", "SnapshotServer"},
    {142, "ContinuousEngine", "ContinuousEngine"},
    {143, "RecoveryService", "RecoveryService"},
    {145, "RestoreAgent", "RestoreAgent"},
    {146, "Desktop File Agent", "WindowsDesktop"},
    {148, "RestoreToolkit", "RestoreToolkit"},
    {149, "MigrationPlugin", "MigrationPlugin"},
    {150, "DiscoveryConsole", "DiscoveryConsole"},
    {151, "InventoryServer", "InventoryServer"},
    {152, "LicensingManager", "LicensingManager"},
    {153, "UpdateEngine", "UpdateEngine"},
    {154, "InstallService", "InstallService"},
    {155, "HealthAgent", "HealthAgent"},
    {156, "HealthToolkit", "HealthToolkit"},
    {157, "Server File Agent", "WindowsServer"},
    {158, "CapacityPlugin", "CapacityPlugin"},
    {159, "PolicyConsole", "PolicyConsole"},
    {160, "ScheduleServer", "ScheduleServer"},
    {161, "StreamManager", "StreamManager"},
    {162, "TransferEngine", "TransferEngine"},
    {163, "MediaService", "MediaService"},
    {164, "LibraryAgent", "LibraryAgent"},
    {165, "LibraryToolkit", "LibraryToolkit"},
    {166, "ChangerPlugin", "ChangerPlugin"},
    {167, "Cluster File Agent", "WindowsCluster"},
    {168, "SpoolConsole", "SpoolConsole"},
    {173, "JournalServer", "JournalServer"},
    {174, "LogManager", "LogManager"},
    {175, "EventEngine", "EventEngine"},
    {176, "NotificationService", "NotificationService"},
    {177, "IdentityAgent", "IdentityAgent"},
    {178, "IdentityToolkit", "IdentityToolkit"},
    {179, "FileSystemPlugin", "FileSystemPlugin"},
    {180, "NetworkShareConsole", "NetworkShareConsole"},
    {181, "ImageLevelServer", "ImageLevelServer"},
    {182, "BlockLevelManager", "BlockLevelManager"},
    {183, "ObjectStoreEngine", "ObjectStoreEngine"},
    {184, "DocumentStoreService", "DocumentStoreService"},
    {185, "MailStoreAgent", "MailStoreAgent"},
    {186, "MailStoreToolkit", "MailStoreToolkit"},
    {187, "DirectoryPlugin", "DirectoryPlugin"},
    {188, "VirtualizationConsole", "VirtualizationConsole"},
};

// Ids that must end up null whatever the row list says. Each one is used as an index just like a
// row id, so the range of 0 to 199 applies here too.
const int kRetiredIds[] = {45, 46, 68, 100, 115, 117, 118, 138, 144};

// Writes the shared array without a lock of its own, so it must run only through the once flag in
// PlatformKeyTable. The three passes depend on their order: clear, fill, retire. The reserved
// field is left alone and keeps the zero it has from static storage.
void FillPlatformKeys() {
  // Covers all 200 rows, so an id that no source row mentions, such as 11 or 147, reads as null in
  // both fields.
  for (KwPlatformKey& row : PlatformKeys) {
    row.name = nullptr;
    row.key = nullptr;
  }
  // Rows may stand in any order, since each names its own slot. If two rows had the same id, the
  // later one would win without notice.
  for (const PackageRow& row : kPackageRows) {
    // Only the pointer is copied; the text is a string literal that lives as long as the program.
    // The row with id 15, for example, makes PlatformKeys[15] point to "FileSystemAgent" here and
    // to "FileSystemAgent64" as its key on the next line.
    PlatformKeys[row.id].name = row.name;
    PlatformKeys[row.id].key = row.key;
  }
  // Has to come after the row pass: an id that stands in both lists then ends up null. Run
  // earlier, it would be undone by the row.
  for (int id : kRetiredIds) {
    PlatformKeys[id].name = nullptr;
    PlatformKeys[id].key = nullptr;
  }
}

// Its constructor is constexpr, so the flag is ready before dynamic initialisation starts. A
// static object in another source file may therefore call PlatformKeyTable from its constructor.
std::once_flag g_platformKeysOnce;

}  // namespace

// Fills the table once; later calls only make sure that the fill has
// happened, so threads walking the table never see it being rewritten.
KwPlatformKey* PlatformKeyTable() {
  // Threads that arrive while the first fill is running wait here until it has finished, and its
  // writes are visible to them on return. Calling the fill directly instead would let a reader
  // meet a row that has just been cleared.
  std::call_once(g_platformKeysOnce, FillPlatformKeys);
  // The same address on every call. It points into static storage, so the caller must not free it,
  // and it carries no length: a walk has to stop after KW_PLATFORM_KEYS_COUNT rows and skip the
  // null ones in between, because a null name does not mark the end.
  return &PlatformKeys[0];
}
