// Menu items and the moves of the focus between them.

export interface MenuItem {
  sep?: boolean;
  label?: string; // text (already translated)
  note?: string; // shown at the right
  checked?: boolean;
  disabled?: boolean;
  tip?: string;
  submenu?: MenuItem[];
  action?: () => void;
}

export const separator: MenuItem = { sep: true };

function enabled(item: MenuItem | undefined): boolean {
  return !!item && !item.sep && !item.disabled;
}

// The index the focus moves to from index `at` of items on a key, or -1 when
// the key does not move it (or no item is enabled). ArrowDown and ArrowUp
// wrap around; Home and End go to the first and last enabled item.
export function moveFocus(items: readonly MenuItem[], at: number, key: string): number {
  const n = items.length;
  const enabledAt = items.map((it, i) => (enabled(it) ? i : -1)).filter((i) => i >= 0);
  if (enabledAt.length === 0) return -1;
  switch (key) {
    case 'Home':
      return enabledAt[0]!;
    case 'End':
      return enabledAt[enabledAt.length - 1]!;
    case 'ArrowDown':
    case 'ArrowUp': {
      const step = key === 'ArrowDown' ? 1 : -1;
      for (let k = 1; k <= n; k++) {
        const i = (((at + step * k) % n) + n) % n;
        if (enabled(items[i])) return i;
      }
      return -1;
    }
    default:
      return -1;
  }
}

export function firstEnabled(items: readonly MenuItem[]): number {
  return items.findIndex((it) => enabled(it));
}

// Where a drop-down stands: at the asked point, kept 8 pixels inside the
// window's right and bottom edges.
export function keepInside(
  at: { left: number; top: number },
  size: { width: number; height: number },
  win: { width: number; height: number },
): { left: number; top: number } {
  return {
    left: Math.max(0, Math.min(at.left, win.width - size.width - 8)),
    top: Math.max(0, Math.min(at.top, win.height - size.height - 8)),
  };
}
