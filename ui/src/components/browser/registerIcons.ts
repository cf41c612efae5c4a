// The one icon collection: the file-type set under its prefix, then ours on top of it. Done once,
// when the first icon component loads.
import { addCollection, iconLoaded } from '@iconify/vue'
import catppuccin from '@iconify-json/catppuccin/icons.json'
import { ICON_PREFIX } from './iconNames'
import { ownIconSet } from './ownIcons'

let registered = false

export function registerIcons(): void {
  if (registered) return
  registered = true
  try {
    addCollection(catppuccin)
    addCollection(ownIconSet)
  } catch (error) {
    console.error('Failed to register Catppuccin icons:', error)
  }
}

/** The full name with the prefix added when missing. */
export function fullIconName(name: string): string {
  return name.startsWith(`${ICON_PREFIX}:`) ? name : `${ICON_PREFIX}:${name}`
}

/** True when the collection holds the icon; a missing one is never fetched from anywhere. */
export function hasIcon(name: string): boolean {
  registerIcons()
  return iconLoaded(fullIconName(name))
}
