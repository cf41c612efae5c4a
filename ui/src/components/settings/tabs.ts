// The settings dialog's tabs, in strip order, each with the outline of its 16 x 16 icon.
export const SETTINGS_TABS = [
  {
    id: 'themes',
    label: 'Themes',
    icon: 'M8 2a6 6 0 1 0 0 12c1 0 1.3-.8.9-1.5-.5-.8 0-1.7 1-1.7H12a2.5 2.5 0 0 0 2-2.5C14 4.6 11.3 2 8 2zM5 7.5h.01M7 5h.01M10 5.5h.01',
  },
  { id: 'appearance', label: 'Fonts', icon: 'M3 13 6.5 3h1L11 13M4.4 9.5h5.2M11.5 13h2.5' },
  { id: 'keymap', label: 'Keymap', icon: 'M2 4.5h12v7H2zM4.5 7h1M7.5 7h1M10.5 7h1M5 9.5h6' },
  { id: 'transfers', label: 'Transfers', icon: 'M5 13V3M2.5 5.5 5 3l2.5 2.5M11 3v10M8.5 10.5 11 13l2.5-2.5' },
  { id: 'security', label: 'Password Vault', icon: 'M4 7.5h8V14H4zM5.5 7.5V5a2.5 2.5 0 0 1 5 0v2.5M8 10v1.5' },
  {
    id: 'protocols',
    label: 'Protocols',
    icon: 'M8 2a6 6 0 1 0 0 12A6 6 0 0 0 8 2zM2 8h12M8 2c2 2 2 10 0 12M8 2c-2 2-2 10 0 12',
  },
  { id: 'developer', label: 'Developer', icon: 'M5.5 4.5 2 8l3.5 3.5M10.5 4.5 14 8l-3.5 3.5M9 3l-2 10' },
  { id: 'about', label: 'About', icon: 'M8 2a6 6 0 1 0 0 12A6 6 0 0 0 8 2zM8 7.5V11M8 5h.01' },
] as const

export type SettingsTabId = (typeof SETTINGS_TABS)[number]['id']
