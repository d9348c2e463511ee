// Reference output of Go's html.UnescapeString for the C++ tests: each
// input line is the base64 of a text, each output line the base64 of the
// text unescaped.
package main

import (
	"bufio"
	"encoding/base64"
	"fmt"
	"html"
	"os"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		b, err := base64.StdEncoding.DecodeString(in.Text())
		if err != nil {
			fmt.Fprintln(out, "err", err)
			continue
		}
		fmt.Fprintln(out, base64.StdEncoding.EncodeToString([]byte(html.UnescapeString(string(b)))))
	}
}
