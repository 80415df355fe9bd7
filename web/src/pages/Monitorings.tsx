import { PlaceholderPage } from './shared/PlaceholderPage';

export default function Monitorings() {
  return <PlaceholderPage title="Monitoramentos" />;
}
