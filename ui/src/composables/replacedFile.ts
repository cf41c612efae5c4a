// A copy or move that stays on one side (local to local, or inside one server) goes straight to the
// backend, which replaces a file of the same name at the destination without asking. Such a step is
// refused before it starts; folders are left out, as a folder onto a folder merges.
import { sftpCheckConflict } from '@/bridge/commands'
import { joinPath } from '@/utils/paths'

interface Moved {
  name: string
  path: string
  is_dir: boolean
}

/** The sentence that refuses the step when an entry would replace a file in `folder`, else null.
 * `sessionId` names the server for a step inside one; null for the local side. A failed check
 * refuses nothing (the backend then answers for itself). */
export async function replacedFileNote(
  entries: readonly Moved[],
  folder: string,
  sessionId: string | null,
): Promise<string | null> {
  for (const entry of entries) {
    if (entry.is_dir || !entry.name) continue
    const destination = joinPath(folder, entry.name)
    try {
      const info = await sftpCheckConflict({
        sessionId,
        path: destination,
        isRemote: sessionId !== null,
      })
      if (info?.exists) return `A file named "${entry.name}" already exists in ${folder}.`
    } catch (error) {
      console.error('Failed to check the destination before a copy or move:', error)
    }
  }
  return null
}
