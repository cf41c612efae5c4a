import { createApp } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import App from './App.vue'
import { askStartupQuestions } from './stores/startup'
import { EVALUATED_MARK, MOUNTED_MARK } from './utils/startMarks'
import './styles/global.css'

// A backend slower than this to answer the start-up questions gets the page mounted without them.
const ANSWERS_WAIT_MS = 250

// Every script of the first load has been evaluated once this module's body runs.
performance.mark(EVALUATED_MARK)
const pinia = createPinia()
setActivePinia(pinia)
// Asked before the mount, and the mount waits for the answers: an idle page gets them within
// milliseconds, a page drawing its first frame only once the frame is done. The first frame shows them.
const { restored, windowKnown } = askStartupQuestions(pinia)
const answered = Promise.race([
  Promise.all([restored, windowKnown]),
  new Promise((resolve) => setTimeout(resolve, ANSWERS_WAIT_MS)),
])

function start() {
  createApp(App).use(pinia).mount('#app')
  performance.mark(MOUNTED_MARK)
}

// The end-to-end tests' handle on the stores (the file browser's among them, which the first
// screen does not load) exists only under automation, and is there as soon as the page shows.
if (navigator.webdriver) {
  void Promise.all([import('./testing/automation'), answered]).then(([{ exposeStoresToAutomation }]) => {
    start()
    exposeStoresToAutomation(pinia)
  })
} else {
  void answered.then(start)
}
