// Package syntax holds one of most of Go's constructs, as the seed of the
// syntax check's mutation comparison.
package syntax

import (
	"errors"
	f "fmt"
	. "strings"
	_ "unsafe"
)

import "os"

const (
	A = iota * 2
	B
	C, D = 1.5e3, 0x1F
	E    = 'x' + '\n' + '\u00e9'
	F    = `raw
text` + "esc\t\"q\""
	G         = 0o17 + 0b101 + 1_000 + 0x1p-2i
	H float64 = .5
)

var (
	v1     int
	v2, v3 = 1, "two"
	v4     = []int{1, 2, 3}
	v5     = map[string][]*T{"k": {nil}}
	v6     = [...]byte{0: 1, 4: 2}
	v7     chan<- int
	v8     <-chan struct{}
	v9     func(int, ...string) (bool, error)
	v10        = struct{ a, b int }{1, 2}
	v11    any = &T{n: 1}
	_, v12     = os.Args, errors.New("x")
)

type (
	T struct {
		n int `json:"n,omitempty"`
		s []string
		*Embedded
		f.Stringer
		next *T
	}
	Embedded struct{}
	Number   interface {
		~int | ~int64 | float64
	}
	Shape interface {
		Area() float64
		f.Stringer
	}
	Pair[K comparable, V any] struct {
		Key K
		Val V
	}
	Alias = Pair[string, int]
	Fn    func(x, y int) int
)

func (t *T) String() string { return f.Sprint(t.n) }

func (p Pair[K, V]) Swap() Pair[K, V] { return p }

func Map[S ~[]E, E, R any](s S, fn func(E) R) (out []R) {
	out = make([]R, 0, len(s))
	for _, e := range s {
		out = append(out, fn(e))
	}
	return
}

func Sum[N Number](ns ...N) (total N) {
	for i := 0; i < len(ns); i++ {
		total += ns[i]
	}
	return total
}

func control(x int, ch chan int, done <-chan bool) (n int, err error) {
	defer func() {
		if r := recover(); r != nil {
			err = f.Errorf("%v", r)
		}
	}()
	go func(v int) { ch <- v }(x)
outer:
	for {
		select {
		case v, ok := <-ch:
			if !ok {
				break outer
			}
			n += v
		case <-done:
			return n, nil
		default:
			continue outer
		}
	}
	switch y := x % 3; {
	case y == 0, y == 1:
		n++
		fallthrough
	case y > 1:
		n--
	default:
	}
	switch v := any(x).(type) {
	case int, int64:
		_ = v
	case nil:
	}
	if n > 10 {
		goto end
	} else if n < 0 {
		n = -n
	} else {
		n ^= 0xff &^ 3
	}
	for i := range 3 {
		_ = i
	}
	for n < 100 {
		n <<= 1
	}
end:
	arr := [3][2]int{{1, 2}, {3, 4}}
	s := arr[0][:1:2]
	m := map[T]int{{n: 1}: 1}
	_, _ = s, m
	var iface interface{ M() } = nil
	_ = iface
	fn := Fn(func(a, b int) int { return a*b + a/b - a%b })
	_ = fn(1, 2) > 0 && !(x <= 3 || x >= 4) == true
	p := &Pair[string, int]{Key: "a"}
	p.Val++
	*(&p.Val) = int(float64(p.Val) * 1.5)
	_ = HasPrefix("ab", "a")
	_ = (*T).String
	_ = errors.New
	return n, err
}
