// The start-up's questions to the backend (the vault file, the open sessions, the window's state),
// asked once per set of stores and together: none waits for another's answer. The entry script
// asks them before the page mounts, so the answers come while it mounts; the root component waits
// for the same answers.
import type { Pinia } from 'pinia'
import { getActivePinia } from 'pinia'
import { useSshStore } from '@/stores/ssh'
import { useVaultStore } from '@/stores/vault'
import { useWindowStore } from '@/stores/window'

export interface StartupAnswers {
  /** The vault is loaded and the sessions restored. */
  restored: Promise<void>
  /** The window's state is known (at once outside the shell). */
  windowKnown: Promise<void>
}

const asked = new WeakMap<Pinia, StartupAnswers>()

export function askStartupQuestions(pinia: Pinia | undefined = getActivePinia()): StartupAnswers {
  if (!pinia) throw new Error('The start-up questions need the stores')
  let answers = asked.get(pinia)
  if (!answers) {
    const restored = Promise.all([useVaultStore(pinia).init(), useSshStore(pinia).restoreSessions()]).then(() => {})
    const windowKnown = window.__QUILLORA__ ? useWindowStore(pinia).init() : Promise.resolve()
    answers = { restored, windowKnown }
    asked.set(pinia, answers)
  }
  return answers
}
