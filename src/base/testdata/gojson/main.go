// Reference output of Go's encoding/json for the C++ tests. Each input line
// is "<kind> <base64 of a JSON text>"; each output line is "ok <base64 of
// json.Marshal's output>" or "err <message>".
//
//	any — decoded into an interface{} value (maps, float64 numbers)
//	rec — decoded into Rec below, the twin of the test's C++ record
package main

import (
	"bufio"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"time"
)

type Inner struct {
	Name  string   `json:"name"`
	Tags  []string `json:"tags"`
	Score float64  `json:"score,omitempty"`
}

type Rec struct {
	ID       string            `json:"ID"`
	Count    int64             `json:"count"`
	Ratio    float64           `json:"ratio"`
	Small    float32           `json:"small"`
	Flag     bool              `json:"flag,omitempty"`
	Note     string            `json:"note,omitempty"`
	List     []int             `json:"list"`
	Opt      []string          `json:"opt,omitempty"`
	Ptr      *Inner            `json:"ptr"`
	PtrOmit  *Inner            `json:"ptrOmit,omitempty"`
	Inner    Inner             `json:"inner"`
	Items    []Inner           `json:"items"`
	Attrs    map[string]string `json:"attrs,omitempty"`
	Raw      json.RawMessage   `json:"raw"`
	RawOmit  json.RawMessage   `json:"rawOmit,omitempty"`
	At       time.Time         `json:"at"`
	Wait     time.Duration     `json:"wait"`
	WaitOmit time.Duration     `json:"waitOmit,omitempty"`
	Any      interface{}       `json:"any,omitempty"`
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		kind, b64, _ := strings.Cut(in.Text(), " ")
		data, err := base64.StdEncoding.DecodeString(b64)
		if err != nil {
			fmt.Fprintf(out, "err bad input line\n")
			continue
		}
		var v interface{}
		switch kind {
		case "any":
			v = new(interface{})
		case "rec":
			v = new(Rec)
		default:
			fmt.Fprintf(out, "err unknown kind\n")
			continue
		}
		if err := json.Unmarshal(data, v); err != nil {
			fmt.Fprintf(out, "err %s\n", strings.ReplaceAll(err.Error(), "\n", " "))
			continue
		}
		enc, err := json.Marshal(v)
		if err != nil {
			fmt.Fprintf(out, "err %s\n", strings.ReplaceAll(err.Error(), "\n", " "))
			continue
		}
		fmt.Fprintf(out, "ok %s\n", base64.StdEncoding.EncodeToString(enc))
	}
}
