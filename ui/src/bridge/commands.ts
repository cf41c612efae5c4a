import { command, type Channel } from './command'
export interface SshConnectConfig {
  host: string
  port?: number
  username: string
  auth:
    | { type: 'Password'; value: string }
    | { type: 'KeyFile'; value: { path: string; passphrase?: string | null } }
    | { type: 'Agent' }
  cols?: number
  rows?: number
  term?: string
}
export interface RemoteSearchQuery {
  search_id?: string | null
  session_id: string
  base_path: string
  query: string
  search_type: string
  case_sensitive: boolean
  max_depth?: number | null
  max_results?: number | null
}
export interface RemoteSearchMatch {
  path: string
  filename: string
  line_number: number | null
  line_content: string | null
  is_dir: boolean
  size: number | null
}
export interface SavedConnectionProfile {
  id: string
  name: string
  group?: string | null
  protocol: string
  host: string
  port: number
  username: string
  auth_type: string
  key_path?: string | null
  has_saved_secret: boolean
  default_remote_path?: string | null
  allow_invalid_certs: boolean
  created_at: number
}
export interface SessionInfo {
  session_id: string
  host: string
  port: number
  username: string
  protocol: string
}
export interface SshConfigHost {
  alias: string
  host: string
  port: number
  username: string
  identity_file: string | null
}
export interface ConflictInfo {
  exists: boolean
  size: number
  modified: number
}
export interface SymlinkInfo {
  resolved_path: string
  is_dir: boolean
}
export interface GitStatus {
  is_repo: boolean
  root: string | null
  branch: string | null
  files: Record<string, string>
}
export interface DirWatcherStatus {
  id: string
  session_id: string
  local_dir: string
  remote_dir: string
  enabled: boolean
  ignore_patterns: string[]
  last_sync_time: number | null
  last_synced_file: string | null
  status: string
  error: string | null
  files_uploaded: number
}
export interface ExternalEditRecord {
  id: string
  session_id: string
  remote_path: string
  local_path: string
  filename: string
  last_synced_at: number
  status: string
  error: string | null
}
export interface SystemFont {
  name: string
  is_monospace: boolean
}
export interface UpdateCheckResult {
  updateAvailable: boolean
  currentVersion: string
  latestVersion: string
  downloadUrl: string | null
  notes: string | null
  pubDate: string | null
  signature: string | null
  platform: string
  arch: string
}

export const exitApp = command<Record<string, never>>('exit_app')
export const sftpResetCancelTransfers = command<Record<string, never>>('sftp_reset_cancel_transfers')
export const sshConnect = command<{ config: SshConnectConfig }>('ssh_connect')
export const sshHostKeyRespond = command<{ requestId: string; accept: boolean }>('ssh_host_key_respond')
export const sshAttachStdout = command<{ sessionId: string; onData: Channel }>('ssh_attach_stdout')
export const sshGetHistory = command<{ sessionId: string }>('ssh_get_history')
export const sshWriteStdin = command<{ sessionId: string; data: string }>('ssh_write_stdin')
export const sshWriteStdinBytes = command<{ sessionId: string; data: number[] | Uint8Array }>('ssh_write_stdin_bytes')
export const sshResizePty = command<{ sessionId: string; cols: number; rows: number }>('ssh_resize_pty')
export const sshListSessions = command<Record<string, never>, SessionInfo[]>('ssh_list_sessions')
export const sshDisconnect = command<{ sessionId: string }>('ssh_disconnect')
export const sshListConfigHosts = command<Record<string, never>, SshConfigHost[]>('ssh_list_config_hosts')
export const sftpListRemote = command<{ sessionId: string; path: string }>('sftp_list_remote')
export const sftpCanonicalizeRemote = command<{ sessionId: string; path: string }>('sftp_canonicalize_remote')
export const sftpResolveRemoteSymlink = command<
  { sessionId: string; path: string; symlinkTarget?: string | null },
  SymlinkInfo
>('sftp_resolve_remote_symlink')
export const sftpReadFileText = command<{ sessionId: string; path: string }>('sftp_read_file_text')
export const sftpReadFileBinary = command<{ sessionId: string; path: string }>('sftp_read_file_binary')
export const sftpWriteFileText = command<{ sessionId: string; path: string; content: string }>('sftp_write_file_text')
export const sftpCreateRemoteFile = command<{ sessionId: string; path: string; overwrite?: boolean | null }>(
  'sftp_create_remote_file',
)
export const sftpCreateRemoteDir = command<{ sessionId: string; path: string }>('sftp_create_remote_dir')
export const sftpBatchCreateRemoteDirs = command<{ sessionId: string; paths: string[] }>(
  'sftp_batch_create_remote_dirs',
)
export const sftpRenameRemote = command<{ sessionId: string; oldPath: string; newPath: string }>('sftp_rename_remote')
export const sftpMoveRemotePaths = command<{ sessionId: string; paths: string[]; targetDir: string }>(
  'sftp_move_remote_paths',
)
export const sftpCopyRemotePaths = command<{ sessionId: string; paths: string[]; targetDir: string }>(
  'sftp_copy_remote_paths',
)
export const sftpDuplicateRemotePath = command<{ sessionId: string; path: string; newName?: string | null }>(
  'sftp_duplicate_remote_path',
)
export const sftpRemoveRemoteDir = command<{
  sessionId: string
  path: string
  deletionId?: string | null
  useFastRm?: boolean | null
}>('sftp_remove_remote_dir')
export const sftpRemoveRemoteFile = command<{ sessionId: string; path: string; deletionId?: string | null }>(
  'sftp_remove_remote_file',
)
export const sftpCreateRemoteSymlink = command<{ sessionId: string; target: string; linkPath: string }>(
  'sftp_create_remote_symlink',
)
export const sftpSetPermissions = command<{
  sessionId: string
  path: string
  permissions: number
  recursive: boolean
  targetType?: string | null
}>('sftp_set_permissions')
export const sftpGetRemoteDirSize = command<{ sessionId: string; path: string }>('sftp_get_remote_dir_size')
export const sftpCalculateRemoteChecksum = command<{ sessionId: string; path: string; algorithm: string }>(
  'sftp_calculate_remote_checksum',
)
export const sftpCheckConflict = command<{ sessionId?: string | null; path: string; isRemote: boolean }, ConflictInfo>(
  'sftp_check_conflict',
)
export const sftpPing = command<{ sessionId: string }>('sftp_ping')
export const sftpListLocal = command<{ dirPath?: string | null }>('sftp_list_local')
export const sftpGetPathsMetadata = command<{ paths: string[] }>('sftp_get_paths_metadata')
export const sftpGetDefaultLocalPath = command<Record<string, never>>('sftp_get_default_local_path')
export const sftpGetWslDistros = command<Record<string, never>>('sftp_get_wsl_distros')
export const sftpReadLocalFileText = command<{ path: string }>('sftp_read_local_file_text')
export const sftpReadLocalFileBinary = command<{ path: string }>('sftp_read_local_file_binary')
export const sftpWriteLocalFileText = command<{ path: string; content: string }>('sftp_write_local_file_text')
export const sftpCreateLocalDir = command<{ path: string }>('sftp_create_local_dir')
export const sftpBatchCreateLocalDirs = command<{ paths: string[] }>('sftp_batch_create_local_dirs')
export const sftpCreateLocalFile = command<{ path: string; overwrite?: boolean | null }>('sftp_create_local_file')
export const sftpCreateLocalSymlink = command<{ target: string; linkPath: string }>('sftp_create_local_symlink')
export const sftpRemoveLocal = command<{ path: string }>('sftp_remove_local')
export const sftpRenameLocal = command<{ oldPath: string; newPath: string }>('sftp_rename_local')
export const sftpMoveLocalPaths = command<{ paths: string[]; targetDir: string }>('sftp_move_local_paths')
export const sftpCopyLocalPaths = command<{ paths: string[]; targetDir: string }>('sftp_copy_local_paths')
export const sftpDuplicateLocalPath = command<{ path: string; newName?: string | null }>('sftp_duplicate_local_path')
export const sftpResolveLocalSymlink = command<{ path: string }, SymlinkInfo>('sftp_resolve_local_symlink')
export const sftpGetLocalDirSize = command<{ path: string }>('sftp_get_local_dir_size')
export const sftpOpenInDefaultApp = command<{ path: string }>('sftp_open_in_default_app')
export const sftpCalculateLocalChecksum = command<{ path: string; algorithm: string }>('sftp_calculate_local_checksum')
export const sftpGetGitStatus = command<{ path: string }, GitStatus>('sftp_get_git_status')
export const sftpGetRemoteGitStatus = command<{ sessionId: string; path: string }, GitStatus>(
  'sftp_get_remote_git_status',
)
export const sftpExtractLocalArchive = command<{ archivePath: string; targetDir?: string | null }>(
  'sftp_extract_local_archive',
)
export const sftpCompressLocalArchive = command<{ parentDir: string; items: string[]; archiveName: string }>(
  'sftp_compress_local_archive',
)
export const sftpExtractRemoteArchive = command<{ sessionId: string; archivePath: string; targetDir?: string | null }>(
  'sftp_extract_remote_archive',
)
export const sftpCompressRemoteArchive = command<{
  sessionId: string
  parentDir: string
  items: string[]
  archiveName: string
}>('sftp_compress_remote_archive')
export const sftpDownload = command<{
  sessionId: string
  transferId: string
  remotePath: string
  localPath: string
  conflictAction?: string | null
  fileSize?: number | null
  ftpTransferMode?: string | null
}>('sftp_download')
export const sftpUpload = command<{
  sessionId: string
  transferId: string
  localPath: string
  remotePath: string
  conflictAction?: string | null
  fileSize?: number | null
  ftpTransferMode?: string | null
}>('sftp_upload')
export const sftpTransferRemoteToRemote = command<{
  srcSessionId: string
  destSessionId: string
  transferId: string
  srcPath: string
  destPath: string
  fileSize?: number | null
  conflictAction?: string | null
}>('sftp_transfer_remote_to_remote')
export const sftpCrawlLocalPaths = command<{
  paths: string[]
  targetRemoteDir: string
  ignorePatterns?: string[] | null
  crawlId?: string | null
}>('sftp_crawl_local_paths')
export const sftpCrawlRemotePaths = command<{
  sessionId: string
  paths: string[]
  targetLocalDir: string
  ignorePatterns?: string[] | null
  crawlId?: string | null
}>('sftp_crawl_remote_paths')
export const sftpCancelTransfer = command<{ transferId: string }>('sftp_cancel_transfer')
export const sftpCancelAllTransfers = command<Record<string, never>>('sftp_cancel_all_transfers')
export const ftpConnect = command<{
  host: string
  port: number
  username: string
  password?: string | null
  secure: boolean
  allowInvalidCerts?: boolean | null
}>('ftp_connect')
export const sftpStartDirWatcher = command<{
  sessionId: string
  localDir: string
  remoteDir: string
  ignorePatterns?: string[] | null
}>('sftp_start_dir_watcher')
export const sftpStopDirWatcher = command<{ watcherId: string }>('sftp_stop_dir_watcher')
export const sftpToggleDirWatcher = command<{ watcherId: string; enabled: boolean }, DirWatcherStatus>(
  'sftp_toggle_dir_watcher',
)
export const sftpListDirWatchers = command<{ sessionId?: string | null }, DirWatcherStatus[]>('sftp_list_dir_watchers')
export const sftpStartExternalEdit = command<{
  sessionId: string
  remotePath: string
  preferredEditor?: string | null
}>('sftp_start_external_edit')
export const sftpStopExternalEdit = command<{ editId: string }>('sftp_stop_external_edit')
export const sftpRetryExternalEditUpload = command<{ editId: string }>('sftp_retry_external_edit_upload')
export const sftpListActiveExternalEdits = command<{ sessionId?: string | null }, ExternalEditRecord[]>(
  'sftp_list_active_external_edits',
)
export const sftpSearchRemote = command<{ query: RemoteSearchQuery }, RemoteSearchMatch[]>('sftp_search_remote')
export const sftpCancelSearch = command<{ searchId: string }>('sftp_cancel_search')
export const keychainSaveProfile = command<{ profile: SavedConnectionProfile; secret?: string | null }>(
  'keychain_save_profile',
)
export const keychainListProfiles = command<Record<string, never>, SavedConnectionProfile[]>('keychain_list_profiles')
export const keychainRenameProfile = command<{ id: string; newName: string }, SavedConnectionProfile>(
  'keychain_rename_profile',
)
export const keychainRenameGroup = command<{ oldName: string; newName: string }>('keychain_rename_group')
export const keychainDeleteProfile = command<{ id: string }>('keychain_delete_profile')
export const keychainImportProfiles = command<{ profiles: SavedConnectionProfile[]; replaceExisting: boolean }>(
  'keychain_import_profiles',
)
export const keychainGetSecret = command<{ id: string }>('keychain_get_secret')
export const vaultLoadFile = command<Record<string, never>>('vault_load_file')
export const vaultSaveFile = command<{ content: string }>('vault_save_file')
export const vaultDeleteFile = command<Record<string, never>>('vault_delete_file')
export const pickKeyFile = command<Record<string, never>>('pick_key_file')
export const pickAndReadFile = command<{ filterName?: string | null; filterExt?: string | null }>('pick_and_read_file')
export const saveFileDialog = command<{
  defaultName?: string | null
  content: string
  filterName?: string | null
  filterExt?: string | null
}>('save_file_dialog')
export const getSystemFonts = command<Record<string, never>, SystemFont[]>('get_system_fonts')
export const appCheckForUpdates = command<Record<string, never>, UpdateCheckResult>('app_check_for_updates')
export const appDownloadAndInstallUpdate = command<{ downloadUrl: string; version: string }>(
  'app_download_and_install_update',
)
export const appCancelUpdateDownload = command<Record<string, never>>('app_cancel_update_download')
export const transferGateRun = command<{
  gate: string
  width: number
  command: string
  files: Record<string, unknown>[]
  reopen?: boolean | null
}>('transfer_gate_run')
export const transferGateWithdraw = command<{ gate: string; transferIds?: string[] | null }>('transfer_gate_withdraw')
