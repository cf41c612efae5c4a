// The settings dialog's tabs, in strip order.
export const SETTINGS_TABS = [
  { id: 'themes', label: 'Themes', icon: '🎨' },
  { id: 'appearance', label: 'Fonts', icon: '🔤' },
  { id: 'keymap', label: 'Keymap', icon: '⌨️' },
  { id: 'transfers', label: 'Transfers', icon: '⇅' },
  { id: 'security', label: 'Password Vault', icon: '🔒' },
  { id: 'protocols', label: 'Protocols', icon: '🌐' },
  { id: 'developer', label: 'Developer', icon: '🛠️' },
  { id: 'about', label: 'About', icon: 'ℹ️' },
] as const

export type SettingsTabId = (typeof SETTINGS_TABS)[number]['id']
