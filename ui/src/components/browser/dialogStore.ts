// Which of the browser's dialogs is open, each with its record (where it acts, the entry or
// entries, its error line), plus the editor and quick look. The window, the context menu and the
// keys open and close them here; the dialogs' own component reads them through `useDialogStore`.
import { computed, reactive } from 'vue'
import type { FileEntry } from '@/composables/useBrowserListing'
import type { DialogTarget, FileDialogActions } from '@/composables/useFileDialogActions'
import { useSettingsStore } from '@/stores/settings'
import { useVaultStore } from '@/stores/vault'
import type { ActionTarget, PaneName } from './browserRules'
import { sharedPart } from './sharedPart'

export const DIALOGS = [
  'newFolder',
  'newFile',
  'rename',
  'compress',
  'extract',
  'symlink',
  'checksum',
  'permissions',
  'dirWatcher',
  'search',
] as const
export type DialogName = (typeof DIALOGS)[number]
export interface DialogRecord {
  show: boolean
  target: DialogTarget
  item: FileEntry | null
  items: FileEntry[]
  error: string | null
}
export type DialogExtra = Partial<Omit<DialogRecord, 'target'>> & { folder?: string; sessionId?: string | null }

export interface DialogStoreDeps {
  /** Where an action of that pane acts (the menu's pane while it is open), or null for nowhere. */
  target: (pane: PaneName, fromMenu: boolean, sessionId?: string | null) => ActionTarget | null
  closeMenus: () => void
  actions: FileDialogActions
}

const blank = (): DialogRecord => ({
  show: false,
  target: { kind: 'local', folder: '' },
  item: null,
  items: [],
  error: null,
})

export const dialogTarget = (t: ActionTarget): DialogTarget =>
  t.kind === 'local'
    ? { kind: 'local', folder: t.folder }
    : { kind: 'remote', sessionId: t.sessionId, folder: t.folder }

export function createDialogStore(deps: DialogStoreDeps) {
  const settings = useSettingsStore()
  const vault = useVaultStore()
  const dialogs = reactive(Object.fromEntries(DIALOGS.map((d) => [d, blank()])) as Record<DialogName, DialogRecord>)
  const editor = reactive({
    show: false,
    pane: 'local' as PaneName,
    sessionId: null as string | null,
    path: '',
    name: '',
  })
  const quickLook = reactive({
    show: false,
    file: null as FileEntry | null,
    pane: 'local' as PaneName,
    sessionId: null as string | null,
    fromLeftSession: false,
  })

  function openDialog(name: DialogName, pane: PaneName, fromMenu: boolean, extra: DialogExtra = {}) {
    const t = deps.target(pane, fromMenu, extra.sessionId)
    deps.closeMenus()
    if (!t) return
    const { folder, sessionId: _named, ...rest } = extra
    const where = dialogTarget(t)
    Object.assign(dialogs[name], { ...blank(), show: true, target: folder ? { ...where, folder } : where, ...rest })
  }
  const closeDialog = (name: DialogName) => (dialogs[name].show = false)
  /** Runs a dialog's confirm; a failure text keeps it open with that text on its error line. */
  async function submitDialog(
    name: DialogName,
    run: (t: DialogTarget, d: DialogRecord) => Promise<string | null | void>,
  ) {
    const d = dialogs[name]
    const error = await run(d.target, d)
    if (error) d.error = error
    else d.show = false
  }
  function openEditor(pane: PaneName, sessionId: string | null, path: string, name: string) {
    Object.assign(editor, { show: true, pane, sessionId, path, name })
  }
  function closeOtherModals() {
    for (const name of DIALOGS) dialogs[name].show = false
    if (settings.isSettingsModalOpen) settings.closeSettings()
    deps.closeMenus()
  }
  const isAnyModalOpen = computed(
    () =>
      DIALOGS.some((d) => dialogs[d].show) ||
      !!deps.actions.pendingDelete.value ||
      editor.show ||
      settings.isSettingsModalOpen ||
      vault.showModal,
  )

  return {
    dialogs,
    editor,
    quickLook,
    openDialog,
    closeDialog,
    submitDialog,
    openEditor,
    closeOtherModals,
    isAnyModalOpen,
  }
}
export type DialogStore = ReturnType<typeof createDialogStore>

const shared = sharedPart<DialogStore>('the dialog store')
export const provideDialogStore = shared.provide
export const useDialogStore = shared.use
