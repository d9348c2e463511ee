// Reading a failed call: the core's error texts are "ZEK_<CODE>: <message>".

export interface ParsedError {
  code: string;
  message: string;
}

// The text of a thrown value: an error's message, a text as it is, anything
// else as JSON.
function thrownText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

const codeRe = /^(ZEK_[A-Z_]+):\s*([\s\S]*)$/;

// The code and message of a thrown value. A text that starts with "ZEK_",
// capital letters or underscores, a colon and the message (any number of
// lines) gives that code; any other text, a code with digits or a bare code
// gives "ZEK_INTERNAL" with the whole text.
export function parseError(value: unknown): ParsedError {
  const text = thrownText(value);
  const m = codeRe.exec(text);
  if (m) return { code: m[1]!, message: m[2]! };
  return { code: 'ZEK_INTERNAL', message: text };
}
