// The icon drawings, picked by build.mjs from the icon set (scripts/icons-plugin.mjs).
declare module 'zek:icons' {
  const icons: Record<string, Array<[string, Record<string, string>]>>;
  export default icons;
}
