// The state every dialog of the manager shares: shown, busy while its command runs, and the
// result it reports once closed.
import { ref } from 'vue'

export function useDialog<R>() {
  const visible = ref(true)
  const busy = ref(false)
  let result: R | null = null
  // Runs the dialog's command once at a time; a result closes the dialog (always, with
  // `closeAlways`).
  async function run(task: () => Promise<R | null | undefined>, closeAlways = false): Promise<void> {
    if (busy.value) return
    busy.value = true
    try {
      const r = await task()
      if (r != null) result = r
      if (r != null || closeAlways) visible.value = false
    } finally {
      busy.value = false
    }
  }
  return { visible, busy, run, result: () => result }
}
