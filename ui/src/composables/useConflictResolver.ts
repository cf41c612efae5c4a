// Whether a file overwrites an existing destination or is skipped, decided before it is sent: by
// the policy, by an "all" answer of its batch, or by asking the user, one question at a time.
import { ref, shallowRef } from 'vue'
import { sftpCheckConflict } from '@/bridge/commands'

export type ConflictPolicy = 'ask' | 'overwrite' | 'skip'
export type ConflictAction = 'overwrite' | 'skip'
export type ConflictDirection = 'download' | 'upload' | 'transfer'
export type ConflictChoice = 'overwrite' | 'overwrite-all' | 'skip' | 'skip-all'

export interface TransferBatch {
  override: ConflictAction | null
  /** The cancel generation the batch started in: a later cancel-all ends it. */
  generation: number
}

export interface FileMeta {
  size: number
  modified: number
  path: string
}

export interface ConflictPrompt {
  fileName: string
  direction: ConflictDirection
  source: FileMeta
  destination: FileMeta
  /** The check could not read the existing file: its size and date are unknown, not 0. */
  destinationUnread?: boolean
  show: true
  resolveDecision: (choice: string) => void
}

interface ConflictInfo {
  exists: boolean
  size: number
  modified: number
}

const CHOICES: Record<ConflictChoice, { action: ConflictAction; override: ConflictAction | null }> = {
  overwrite: { action: 'overwrite', override: null },
  'overwrite-all': { action: 'overwrite', override: 'overwrite' },
  skip: { action: 'skip', override: null },
  'skip-all': { action: 'skip', override: 'skip' },
}

const choiceOf = (choice: string) => CHOICES[choice as ConflictChoice] ?? CHOICES.overwrite

/**
 * The folder-transfer rule: no check for a file inside a destination folder that did not exist
 * when the batch started, nor when the policy or the batch says "overwrite".
 */
export function skipsConflictCheck(
  isChildOfBrandNew: boolean,
  policy: ConflictPolicy,
  batchOverride: ConflictAction | null,
): boolean {
  return isChildOfBrandNew || policy === 'overwrite' || batchOverride === 'overwrite'
}

export interface ConflictResolverOptions {
  /** The queue's current cancel generation. */
  generation: () => number
}

export function useConflictResolver(options: ConflictResolverOptions) {
  const conflictPolicy = ref<ConflictPolicy>('ask')
  const activeConflictDialog = shallowRef<ConflictPrompt | null>(null)
  let openBatch: TransferBatch | null = null
  let chain: Promise<unknown> = Promise.resolve()

  const createBatch = (): TransferBatch => ({ override: null, generation: options.generation() })
  const isBatchCancelled = (batch: TransferBatch) => batch.generation !== options.generation()

  function ask(
    prompt: Omit<ConflictPrompt, 'show' | 'resolveDecision'>,
    batch: TransferBatch,
  ): Promise<ConflictAction> {
    if (batch.override) return Promise.resolve(batch.override)
    const step = chain.then(
      () =>
        new Promise<ConflictAction>((resolve) => {
          if (batch.override) return resolve(batch.override)
          if (isBatchCancelled(batch)) return resolve('skip')
          openBatch = batch
          activeConflictDialog.value = {
            ...prompt,
            show: true,
            resolveDecision: (choice: string) => {
              const { action, override } = choiceOf(choice)
              if (override && !batch.override) batch.override = override
              resolve(action)
            },
          }
        }),
    )
    chain = step.catch(() => {})
    return step
  }

  function resolveConflict(choice: string) {
    const dialog = activeConflictDialog.value
    if (!dialog) return
    activeConflictDialog.value = null
    openBatch = null
    dialog.resolveDecision(choice)
  }

  /** A cancel-all answers the open question of a batch it ended with "skip". */
  function skipCancelledQuestion() {
    if (openBatch && isBatchCancelled(openBatch)) resolveConflict('skip')
  }

  async function determineConflictAction(
    direction: ConflictDirection,
    fileName: string,
    sourceMeta: FileMeta,
    destinationPath: string,
    sessionId?: string | null,
    destinationIsRemote?: boolean,
    batch: TransferBatch = createBatch(),
    /** Told whether the destination held a file, when a check said so. */
    found?: { existed?: boolean },
  ): Promise<ConflictAction> {
    const policy = conflictPolicy.value
    if (batch.override === 'overwrite' || (policy === 'overwrite' && !batch.override)) return 'overwrite'
    const isRemote = destinationIsRemote ?? direction !== 'download'
    let existing: ConflictInfo
    let checked = true
    try {
      existing = await sftpCheckConflict({
        sessionId: isRemote ? (sessionId ?? null) : null,
        path: destinationPath,
        isRemote,
      })
    } catch (error) {
      // Not knowing is no licence to overwrite: the user is asked (or the batch's answer holds).
      console.error('Failed to check conflict, asking instead:', error)
      existing = { exists: true, size: 0, modified: 0 }
      checked = false
    }
    if (found && checked) found.existed = !!existing?.exists
    if (!existing?.exists) return 'overwrite'
    if (checked && (batch.override === 'skip' || policy === 'skip')) return 'skip'
    try {
      return await ask(
        {
          fileName,
          direction,
          source: sourceMeta,
          destination: { size: existing.size ?? 0, modified: existing.modified ?? 0, path: destinationPath },
          ...(checked ? {} : { destinationUnread: true }),
        },
        batch,
      )
    } catch (error) {
      console.error('Failed to ask about a conflict, skipping:', error)
      return 'skip'
    }
  }

  return {
    conflictPolicy,
    activeConflictDialog,
    determineConflictAction,
    resolveConflict,
    createBatch,
    isBatchCancelled,
    skipCancelledQuestion,
  }
}

export type ConflictResolver = ReturnType<typeof useConflictResolver>
