export function translate<K extends string>(key: K): string {
  return key;
}
export function translateWith<K extends string>(key: K, values: Record<string, string | number>): string {
  return translate(key) + JSON.stringify(values);
}
