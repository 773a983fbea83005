// Open popups (drop-down menus, context menus) of a window. While one is open the elements
// around it give no tooltips: a tooltip shows beside the pointer and would cover the menu's
// entries (the browser keeps a tooltip it already chose even when a menu opens over it).
import { computed, onUnmounted, ref, watch } from 'vue'

const open = ref(0)
export const popupOpen = computed(() => open.value > 0)

// The tooltip text to bind as `title`, or none while a popup is open.
export const tip = (text: string | undefined | null) => (open.value > 0 ? undefined : (text ?? undefined))

// Counts the component's popup as open while `visible` holds.
export function trackPopup(visible: () => boolean) {
  let counted = false
  const set = (v: boolean) => {
    if (v === counted) return
    open.value += v ? 1 : -1
    counted = v
  }
  watch(visible, set, { immediate: true })
  onUnmounted(() => set(false))
}
