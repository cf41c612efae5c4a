// Reading the file an editor or quick look shows, from the local disk or a session's server.
import {
  sftpGetPathsMetadata,
  sftpReadFileBinary,
  sftpReadFileText,
  sftpReadLocalFileBinary,
  sftpReadLocalFileText,
} from '@/bridge/commands'
import { LOCAL_TEXT_LIMIT, LOCAL_TEXT_LIMIT_TEXT } from './limits'

/** Where a file is read: the local disk, or a remote session (`noSession` is the error without one). */
export interface FileSource {
  target: 'local' | 'remote'
  sessionId?: string | null
  noSession: string
}

async function localSize(path: string): Promise<number> {
  const [entry] = await sftpGetPathsMetadata<{ size: number; is_dir: boolean }[]>({ paths: [path] })
  return entry?.size ?? 0
}

/**
 * A file as text. A local file is read whole, so one above the limit is refused first: by the size
 * the caller knows (`knownSize`, given even when unknown as null), else by asking the disk.
 */
export async function readFileText(from: FileSource, path: string, knownSize?: number | null): Promise<string> {
  if (from.target === 'local') {
    const size = knownSize === undefined ? await localSize(path) : (knownSize ?? 0)
    if (size > LOCAL_TEXT_LIMIT) throw LOCAL_TEXT_LIMIT_TEXT
    return sftpReadLocalFileText<string>({ path })
  }
  if (!from.sessionId) throw from.noSession
  return sftpReadFileText<string>({ sessionId: from.sessionId, path })
}

/** A file's bytes, as they are. */
export async function readFileBytes(from: FileSource, path: string): Promise<Uint8Array> {
  if (from.target === 'local') return sftpReadLocalFileBinary.bytes({ path })
  if (!from.sessionId) throw from.noSession
  return sftpReadFileBinary.bytes({ sessionId: from.sessionId, path })
}
