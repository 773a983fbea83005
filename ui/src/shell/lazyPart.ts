import { defineAsyncComponent, nextTick, shallowRef, type Component } from 'vue'

// A part of a window that is not drawn at start (a dialog, the practice guide): its code loads
// after the first paint or at its first use. `component` goes into the template with
// `ref="<instance>"`; `ready()` loads it and answers its instance once mounted (null when it
// is not in the page).
export function lazyPart<T>(loader: () => Promise<{ default: Component }>) {
  let loading: Promise<{ default: Component }> | null = null
  const load = () => (loading ??= loader())
  const component = defineAsyncComponent(load)
  const instance = shallowRef<T | null>(null)
  async function ready(): Promise<T | null> {
    await load()
    // The wrapper mounts the loaded component on its next render.
    for (let i = 0; i < 10 && !instance.value; i++) await nextTick()
    return instance.value
  }
  return { component, instance, load, ready }
}
