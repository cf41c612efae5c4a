// While a WebDriver session drives the window (the shell allows that only when the driver starts
// it), end-to-end tests reach the stores here, for what the window does not show yet.
import type { Pinia } from 'pinia'
import { useSettingsStore } from '@/stores/settings'
import { useSftpStore } from '@/stores/sftp'
import { useSshStore } from '@/stores/ssh'
import { useThemeStore } from '@/stores/theme'
import { useExternalEditStore } from '@/stores/externalEdit'
import { useDirWatcherStore } from '@/stores/dirWatcher'
import { toolHarness } from './tools'

declare global {
  interface Window {
    __quilloraE2E?: Readonly<{
      ssh: ReturnType<typeof useSshStore>
      settings: ReturnType<typeof useSettingsStore>
      sftp: ReturnType<typeof useSftpStore>
      theme: ReturnType<typeof useThemeStore>
      externalEdit: ReturnType<typeof useExternalEditStore>
      dirWatcher: ReturnType<typeof useDirWatcherStore>
      tools: ReturnType<typeof toolHarness>
    }>
  }
}

export function exposeStoresToAutomation(pinia: Pinia): void {
  if (!navigator.webdriver) return
  const stores = Object.freeze({
    ssh: useSshStore(pinia),
    settings: useSettingsStore(pinia),
    theme: useThemeStore(pinia),
    sftp: useSftpStore(pinia),
    externalEdit: useExternalEditStore(pinia),
    dirWatcher: useDirWatcherStore(pinia),
    tools: toolHarness(pinia),
  })
  Object.defineProperty(window, '__quilloraE2E', { value: stores, configurable: false, writable: false })
}
