// The shell's state and rules: the shown view, the session tabs, the action dispatcher and the
// global key handler. The root component draws them; tests drive them directly.
import { nextTick, ref, watch } from 'vue'
import { sshWriteStdin } from '@/bridge/commands'
import { useSettingsStore } from '@/stores/settings'
import { useSshStore, type SessionEntry } from '@/stores/ssh'
import { useVaultStore } from '@/stores/vault'
import { findKeymapAction, isEditableTarget, isPaneAction, matchShortcut, type KeymapActionId } from '@/utils/shortcuts'

export type ShellView = 'terminal' | 'sftp'
export const ACTIVE_TAB_KEY = 'quillora_active_tab'
const REPEAT_GUARD_MS = 150

export const isFtpSession = (s: SessionEntry | undefined | null) => s?.protocol === 'ftp' || s?.protocol === 'ftps'
export const isSshSession = (s: SessionEntry) => !s.protocol || s.protocol === 'sftp'

/** The shell line that changes to `path`, quoted for a POSIX shell. */
export const cdCommand = (path: string) => `cd '${path.replace(/'/g, `'\\''`)}'\n`

/** The id `step` tabs away from the active one, wrapping; none with fewer than two sessions. */
export function neighbourSession(ids: string[], active: string | null, step: 1 | -1): string | undefined {
  if (ids.length < 2) return undefined
  const at = active === null ? -1 : ids.indexOf(active)
  if (at < 0) return step === 1 ? ids[0] : ids[ids.length - 2]
  return ids[(at + step + ids.length) % ids.length]
}

export function useShell() {
  const ssh = useSshStore()
  const settings = useSettingsStore()
  const vault = useVaultStore()

  const view = ref<ShellView>('terminal')
  const managerOpen = ref(false)
  const ptySize = ref({ cols: 80, rows: 24 })
  let last: { action: KeymapActionId; at: number } | null = null

  watch(view, (v) => localStorage.setItem(ACTIVE_TAB_KEY, v))

  const activeIsFtp = () => isFtpSession(ssh.activeSession)

  function toggleSettings(tab = 'keymap') {
    if (settings.isSettingsModalOpen) settings.closeSettings()
    else settings.openSettings(tab)
  }

  async function selectSession(id: string) {
    ssh.setActiveSession(id)
    if (isFtpSession(ssh.sessions.find((s) => s.sessionId === id))) view.value = 'sftp'
    await nextTick()
    document
      .querySelector(`[data-session-id="${CSS.escape(id)}"]`)
      ?.scrollIntoView?.({ behavior: 'smooth', block: 'nearest', inline: 'nearest' })
  }

  const closeSession = (id: string) => ssh.disconnect(id)

  function stepSession(step: 1 | -1) {
    const id = neighbourSession(
      ssh.sessions.map((s) => s.sessionId),
      ssh.activeSessionId,
      step,
    )
    if (id) void selectSession(id)
  }

  const ACTIONS: Partial<Record<KeymapActionId, () => void>> = {
    openKeymap: () => toggleSettings(),
    toggleView: () => (view.value = activeIsFtp() ? 'sftp' : view.value === 'terminal' ? 'sftp' : 'terminal'),
    switchToTerminal: () => !activeIsFtp() && (view.value = 'terminal'),
    switchToFiles: () => (view.value = 'sftp'),
    nextSession: () => stepSession(1),
    prevSession: () => stepSession(-1),
  }

  function dispatch(action: KeymapActionId) {
    const now = Date.now()
    if (last && last.action === action && now - last.at < REPEAT_GUARD_MS) return
    last = { action, at: now }
    ACTIONS[action]?.()
  }

  // Actions from the bus wait while a dialog owns the keyboard.
  function dispatchFromBus(action: KeymapActionId) {
    if (managerOpen.value || settings.isSettingsModalOpen || vault.showModal) return
    dispatch(action)
  }

  async function openTerminalHere(path: string, sessionId?: string) {
    const target = sessionId ?? ssh.activeSessionId
    if (!target) return
    if (target !== ssh.activeSessionId) await selectSession(target)
    view.value = 'terminal'
    sshWriteStdin({ sessionId: target, data: cdCommand(path) }).catch(() => {})
  }

  const stop = (e: KeyboardEvent) => {
    e.preventDefault()
    e.stopPropagation()
  }

  function onKeyDown(e: KeyboardEvent) {
    const mod = e.ctrlKey || e.metaKey
    const isP = e.key === 'p' || e.key === 'P' || e.code === 'KeyP'
    // The web view's print dialog has no place outside the terminal, which keeps Ctrl+P for itself.
    if (mod && isP && !e.shiftKey && !e.altKey && view.value !== 'terminal') e.preventDefault()
    const isComma = e.key === ',' || e.code === 'Comma'
    if (
      matchShortcut(e, settings.keymaps.openKeymap) ||
      (mod && e.shiftKey && !e.altKey && isP) ||
      (mod && !e.shiftKey && !e.altKey && isComma)
    ) {
      stop(e)
      dispatch('openKeymap')
      return
    }
    const ctrlTab = e.key === 'Tab' && e.ctrlKey
    if (
      managerOpen.value ||
      settings.isSettingsModalOpen ||
      vault.showModal ||
      (isEditableTarget(e.target) && !ctrlTab)
    )
      return
    if (view.value === 'terminal' && mod && !e.altKey) {
      const zoom =
        ['+', '='].includes(e.key) || ['Equal', 'NumpadAdd'].includes(e.code)
          ? settings.zoomInTerminal
          : ['-', '_'].includes(e.key) || ['Minus', 'NumpadSubtract'].includes(e.code)
            ? settings.zoomOutTerminal
            : !e.shiftKey && (e.key === '0' || ['Digit0', 'Numpad0'].includes(e.code))
              ? settings.resetTerminalZoom
              : null
      if (zoom) {
        stop(e)
        zoom()
        return
      }
    }
    if (view.value === 'sftp' && (e.key === 'F2' || (e.key === 'Tab' && !e.ctrlKey))) return
    const action = findKeymapAction(e, settings.keymaps)
    if (!action || isPaneAction(action)) return
    stop(e)
    dispatch(action)
  }

  // Start-up, after the vault and the sessions the backend still holds are loaded.
  function restoreView() {
    const stored = localStorage.getItem(ACTIVE_TAB_KEY)
    if (stored === 'terminal' || stored === 'sftp') view.value = stored
    if (activeIsFtp()) view.value = 'sftp'
  }

  return {
    view,
    managerOpen,
    ptySize,
    dispatch,
    dispatchFromBus,
    onKeyDown,
    selectSession,
    closeSession,
    openTerminalHere,
    restoreView,
    toggleSettings,
  }
}
