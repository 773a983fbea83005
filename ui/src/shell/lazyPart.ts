import { defineAsyncComponent, nextTick, ref, shallowRef, type Component } from 'vue'
import { afterPaint } from './afterPaint'

// A part of a window that is not drawn at start (a dialog, the practice guide): its code loads
// after the first paint (`afterPaint: true`) or at its first use. `component` goes into the
// template with `ref="<instance>"`, mounted from its first use on with `v-if="used"`: `use()`
// marks it used and, like `ready()`, loads it and answers its instance once mounted (null when
// it is not in the page).
export function lazyPart<T>(loader: () => Promise<{ default: Component }>, options: { afterPaint?: boolean } = {}) {
  let loading: Promise<{ default: Component }> | null = null
  const load = () => (loading ??= loader())
  const component = defineAsyncComponent(load)
  const instance = shallowRef<T | null>(null)
  const used = ref(false)
  async function ready(): Promise<T | null> {
    await load()
    // The wrapper mounts the loaded component on its next render.
    for (let i = 0; i < 10 && !instance.value; i++) await nextTick()
    return instance.value
  }
  function use(): Promise<T | null> {
    used.value = true
    return ready()
  }
  if (options.afterPaint) void afterPaint().then(load)
  return { component, instance, load, ready, used, use }
}
